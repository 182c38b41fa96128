#pragma once

// The objects of the MT5 Gateway API: configurations, trade requests and the answers the gateway
// sends back. The API library makes every object (through the makers of IMTGatewayAPI) and owns its
// memory: the holder gives it back with Release(), never with delete.
//
// Every object begins with the same three operations: Release, Assign (copy of another object of
// the same kind made by the same library) and Clear (back to the state of a new object). Getters
// return values; a text getter returns null while the text has not been set. Setters return
// MT_RET_OK or a code; a null text clears it.
//
// An object handed to a sink callback belongs to the library and lives only until the callback
// returns: whoever needs it later makes an object of its own and copies it with Assign.
//
// Thread safety: an object may be used by one thread at a time.

#include <cstdint>

#include "oxel/mt5api/types.h"

namespace oxel::mt5api {

// One named parameter of the gateway configuration.
class IMTConParam {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConParam* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual const char16_t* Name() const = 0;
  virtual MTAPIRES Name(const char16_t* name) = 0;
  virtual uint32_t Type() const = 0;  // ParamType
  virtual MTAPIRES Type(uint32_t type) = 0;
  virtual int64_t ValueInt() const = 0;
  virtual MTAPIRES ValueInt(int64_t value) = 0;
  virtual double ValueFloat() const = 0;
  virtual MTAPIRES ValueFloat(double value) = 0;
  virtual const char16_t* Value() const = 0;  // the text value
  virtual MTAPIRES Value(const char16_t* value) = 0;

 protected:
  ~IMTConParam() = default;
};

// One translation of the gateway configuration: the MT5 symbol and the source symbol it is fed from.
class IMTConGatewayTranslate {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConGatewayTranslate* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual const char16_t* Symbol() const = 0;
  virtual MTAPIRES Symbol(const char16_t* symbol) = 0;
  virtual const char16_t* Source() const = 0;
  virtual MTAPIRES Source(const char16_t* source) = 0;

 protected:
  ~IMTConGatewayTranslate() = default;
};

// The configuration the server keeps for the gateway.
class IMTConGateway {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConGateway* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual const char16_t* Name() const = 0;
  virtual MTAPIRES Name(const char16_t* name) = 0;
  // "host:port" of the gateway's configuration server.
  virtual const char16_t* TradingServer() const = 0;
  virtual MTAPIRES TradingServer(const char16_t* server) = 0;
  // The trading login, as decimal text.
  virtual const char16_t* TradingLogin() const = 0;
  virtual MTAPIRES TradingLogin(const char16_t* login) = 0;
  virtual const char16_t* TradingPassword() const = 0;
  virtual MTAPIRES TradingPassword(const char16_t* password) = 0;

  virtual uint32_t ParameterTotal() const = 0;
  virtual MTAPIRES ParameterNext(uint32_t pos, IMTConParam* param) const = 0;
  virtual MTAPIRES ParameterAdd(const IMTConParam* param) = 0;

  virtual uint32_t SymbolTotal() const = 0;
  virtual const char16_t* Symbol(uint32_t pos) const = 0;  // null past the end
  virtual MTAPIRES SymbolAdd(const char16_t* symbol) = 0;

  virtual uint32_t GroupTotal() const = 0;
  virtual const char16_t* Group(uint32_t pos) const = 0;  // null past the end
  virtual MTAPIRES GroupAdd(const char16_t* group_mask) = 0;

  virtual uint32_t TranslateTotal() const = 0;
  virtual MTAPIRES TranslateNext(uint32_t pos, IMTConGatewayTranslate* translate) const = 0;
  // The translation of an MT5 symbol; MT_RET_ERR_NOTFOUND when it has none.
  virtual MTAPIRES TranslateGet(const char16_t* symbol, IMTConGatewayTranslate* translate) const = 0;
  virtual MTAPIRES TranslateAdd(const IMTConGatewayTranslate* translate) = 0;

 protected:
  ~IMTConGateway() = default;
};

// One symbol entry of a group: the symbols its path mask covers and the settings the group changes
// for them. Each setting has a default; a setting equal to its default changes nothing.
class IMTConGroupSymbol {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConGroupSymbol* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual const char16_t* Path() const = 0;
  virtual MTAPIRES Path(const char16_t* path_mask) = 0;
  virtual uint32_t FillFlags() const = 0;
  virtual MTAPIRES FillFlags(uint32_t flags) = 0;
  virtual uint32_t FillFlagsDefault() const = 0;
  virtual MTAPIRES FillFlagsDefault(uint32_t flags) = 0;
  virtual int32_t SpreadDiff() const = 0;
  virtual MTAPIRES SpreadDiff(int32_t diff) = 0;
  virtual int32_t SpreadDiffDefault() const = 0;
  virtual MTAPIRES SpreadDiffDefault(int32_t diff) = 0;
  virtual uint64_t VolumeStepExt() const = 0;
  virtual MTAPIRES VolumeStepExt(uint64_t step) = 0;
  virtual uint64_t VolumeStepExtDefault() const = 0;
  virtual MTAPIRES VolumeStepExtDefault(uint64_t step) = 0;

 protected:
  ~IMTConGroupSymbol() = default;
};

// One group of client accounts.
class IMTConGroup {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConGroup* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual const char16_t* Group() const = 0;
  virtual MTAPIRES Group(const char16_t* name) = 0;
  virtual const char16_t* Currency() const = 0;
  virtual MTAPIRES Currency(const char16_t* currency) = 0;

  virtual uint32_t SymbolTotal() const = 0;
  virtual MTAPIRES SymbolNext(uint32_t pos, IMTConGroupSymbol* symbol) const = 0;
  virtual MTAPIRES SymbolAdd(const IMTConGroupSymbol* symbol) = 0;

 protected:
  ~IMTConGroup() = default;
};

// One trade session of a symbol's day, in minutes from midnight.
class IMTConSymbolSession {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConSymbolSession* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint32_t Open() const = 0;
  virtual MTAPIRES Open(uint32_t minute) = 0;
  virtual uint32_t Close() const = 0;
  virtual MTAPIRES Close(uint32_t minute) = 0;

 protected:
  ~IMTConSymbolSession() = default;
};

// One symbol of the server.
class IMTConSymbol {
 public:
  static constexpr uint32_t kWeekDays = 7;  // weekday 0 is Sunday

  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConSymbol* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual const char16_t* Symbol() const = 0;
  virtual MTAPIRES Symbol(const char16_t* name) = 0;
  virtual const char16_t* Path() const = 0;
  virtual MTAPIRES Path(const char16_t* path) = 0;
  virtual const char16_t* Source() const = 0;
  virtual MTAPIRES Source(const char16_t* source) = 0;
  virtual const char16_t* CurrencyBase() const = 0;
  virtual MTAPIRES CurrencyBase(const char16_t* currency) = 0;
  virtual const char16_t* CurrencyProfit() const = 0;
  virtual MTAPIRES CurrencyProfit(const char16_t* currency) = 0;
  virtual const char16_t* CurrencyMargin() const = 0;
  virtual MTAPIRES CurrencyMargin(const char16_t* currency) = 0;
  virtual uint32_t Digits() const = 0;
  virtual MTAPIRES Digits(uint32_t digits) = 0;
  virtual double Point() const = 0;
  virtual MTAPIRES Point(double point) = 0;
  virtual uint32_t CalcMode() const = 0;  // SymbolCalcMode
  virtual MTAPIRES CalcMode(uint32_t mode) = 0;
  virtual uint32_t FillFlags() const = 0;  // FillFlags bits
  virtual MTAPIRES FillFlags(uint32_t flags) = 0;
  virtual uint32_t ExpirFlags() const = 0;  // ExpirationFlags bits
  virtual MTAPIRES ExpirFlags(uint32_t flags) = 0;
  virtual double ContractSize() const = 0;
  virtual MTAPIRES ContractSize(double size) = 0;
  virtual int32_t StopsLevel() const = 0;
  virtual MTAPIRES StopsLevel(int32_t level) = 0;
  virtual int32_t FreezeLevel() const = 0;
  virtual MTAPIRES FreezeLevel(int32_t level) = 0;
  virtual uint64_t VolumeStepExt() const = 0;
  virtual MTAPIRES VolumeStepExt(uint64_t step) = 0;

  virtual uint32_t SessionTradeTotal(uint32_t weekday) const = 0;
  virtual MTAPIRES SessionTradeNext(uint32_t weekday, uint32_t pos, IMTConSymbolSession* session) const = 0;
  virtual MTAPIRES SessionTradeAdd(uint32_t weekday, const IMTConSymbolSession* session) = 0;

 protected:
  ~IMTConSymbol() = default;
};

// The server's time settings: the mode of every hour of the week.
class IMTConTime {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConTime* other) = 0;
  virtual MTAPIRES Clear() = 0;

  // `mode` receives a TimeTableMode.
  virtual MTAPIRES TimeTableGet(uint32_t weekday, uint32_t hour, uint32_t& mode) const = 0;
  virtual MTAPIRES TimeTableSet(uint32_t weekday, uint32_t hour, uint32_t mode) = 0;

 protected:
  ~IMTConTime() = default;
};

// One client account.
class IMTUser {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTUser* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint64_t Login() const = 0;
  virtual MTAPIRES Login(uint64_t login) = 0;
  virtual const char16_t* Group() const = 0;
  virtual MTAPIRES Group(const char16_t* group) = 0;
  virtual uint32_t Color() const = 0;
  virtual MTAPIRES Color(uint32_t color) = 0;

 protected:
  ~IMTUser() = default;
};

// The API data of a request or an execution: values addressed by an application id (1..4095) and a
// value id (1..15), each held as one of three kinds. A read of another kind than the one stored, or
// of an address that holds nothing, answers MT_RET_ERR_NOTFOUND.
class IMTApiData {
 public:
  virtual MTAPIRES ApiDataSet(uint16_t app_id, uint8_t id, int64_t value) = 0;
  virtual MTAPIRES ApiDataSet(uint16_t app_id, uint8_t id, uint64_t value) = 0;
  virtual MTAPIRES ApiDataSet(uint16_t app_id, uint8_t id, double value) = 0;
  virtual MTAPIRES ApiDataGet(uint16_t app_id, uint8_t id, int64_t& value) const = 0;
  virtual MTAPIRES ApiDataGet(uint16_t app_id, uint8_t id, uint64_t& value) const = 0;
  virtual MTAPIRES ApiDataGet(uint16_t app_id, uint8_t id, double& value) const = 0;
  virtual MTAPIRES ApiDataClearAll() = 0;

 protected:
  ~IMTApiData() = default;
};

// A trade request that the server hands to the gateway's dealer.
class IMTRequest : public IMTApiData {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTRequest* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint32_t ID() const = 0;
  virtual MTAPIRES ID(uint32_t id) = 0;
  virtual uint32_t Action() const = 0;  // RequestAction
  virtual MTAPIRES Action(uint32_t action) = 0;
  virtual uint64_t Login() const = 0;
  virtual MTAPIRES Login(uint64_t login) = 0;
  // The login of the dealer who made the request; 0 for a client's own request.
  virtual uint64_t Dealer() const = 0;
  virtual MTAPIRES Dealer(uint64_t dealer) = 0;
  virtual const char16_t* Group() const = 0;
  virtual MTAPIRES Group(const char16_t* group) = 0;
  virtual const char16_t* Symbol() const = 0;
  virtual MTAPIRES Symbol(const char16_t* symbol) = 0;
  // The name of the server's symbol object when it differs from Symbol(); null otherwise.
  virtual const char16_t* SymbolAlias() const = 0;
  virtual MTAPIRES SymbolAlias(const char16_t* symbol) = 0;
  virtual uint64_t Order() const = 0;
  virtual MTAPIRES Order(uint64_t order) = 0;
  virtual uint32_t Type() const = 0;  // OrderType
  virtual MTAPIRES Type(uint32_t type) = 0;
  virtual uint32_t TypeFill() const = 0;  // OrderFilling
  virtual MTAPIRES TypeFill(uint32_t type) = 0;
  virtual uint32_t TypeTime() const = 0;  // OrderExpiration
  virtual MTAPIRES TypeTime(uint32_t type) = 0;
  virtual int64_t TimeExpiration() const = 0;  // seconds since 1970, 0 for none
  virtual MTAPIRES TimeExpiration(int64_t time) = 0;
  virtual uint64_t VolumeExt() const = 0;
  virtual MTAPIRES VolumeExt(uint64_t volume) = 0;
  virtual double PriceOrder() const = 0;
  virtual MTAPIRES PriceOrder(double price) = 0;
  virtual double PriceTrigger() const = 0;
  virtual MTAPIRES PriceTrigger(double price) = 0;
  virtual double PriceSL() const = 0;
  virtual MTAPIRES PriceSL(double price) = 0;
  virtual double PriceTP() const = 0;
  virtual MTAPIRES PriceTP(double price) = 0;
  // The market the client saw: bid and ask at the time of the request.
  virtual double PriceBid() const = 0;
  virtual MTAPIRES PriceBid(double price) = 0;
  virtual double PriceAsk() const = 0;
  virtual MTAPIRES PriceAsk(double price) = 0;
  virtual uint64_t Position() const = 0;
  virtual MTAPIRES Position(uint64_t position) = 0;
  virtual uint64_t PositionBy() const = 0;
  virtual MTAPIRES PositionBy(uint64_t position) = 0;
  virtual uint64_t Flags() const = 0;  // RequestFlags bits
  virtual MTAPIRES Flags(uint64_t flags) = 0;
  virtual const char16_t* ExternalAccount() const = 0;
  virtual MTAPIRES ExternalAccount(const char16_t* account) = 0;
  virtual const char16_t* OrderExternalID() const = 0;
  virtual MTAPIRES OrderExternalID(const char16_t* id) = 0;
  virtual const char16_t* PositionExternalID() const = 0;
  virtual MTAPIRES PositionExternalID(const char16_t* id) = 0;
  virtual const char16_t* IP() const = 0;
  virtual MTAPIRES IP(const char16_t* ip) = 0;

 protected:
  ~IMTRequest() = default;
};

// The order a request concerns.
class IMTOrder {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTOrder* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint64_t Order() const = 0;
  virtual MTAPIRES Order(uint64_t ticket) = 0;
  virtual uint64_t PositionID() const = 0;
  virtual MTAPIRES PositionID(uint64_t position) = 0;
  virtual uint64_t VolumeExt() const = 0;
  virtual MTAPIRES VolumeExt(uint64_t volume) = 0;

 protected:
  ~IMTOrder() = default;
};

// The position a request concerns.
class IMTPosition {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTPosition* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint64_t Position() const = 0;
  virtual MTAPIRES Position(uint64_t ticket) = 0;
  virtual uint64_t VolumeExt() const = 0;
  virtual MTAPIRES VolumeExt(uint64_t volume) = 0;
  virtual uint32_t Action() const = 0;  // PositionAction
  virtual MTAPIRES Action(uint32_t action) = 0;

 protected:
  ~IMTPosition() = default;
};

// The dealer's answer to a request ("DealerAnswerAsync").
class IMTConfirm {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTConfirm* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint32_t ID() const = 0;
  virtual MTAPIRES ID(uint32_t id) = 0;
  virtual uint32_t Retcode() const = 0;  // TradeRetcode
  virtual MTAPIRES Retcode(uint32_t retcode) = 0;
  virtual double Price() const = 0;
  virtual MTAPIRES Price(double price) = 0;
  virtual double PriceGateway() const = 0;
  virtual MTAPIRES PriceGateway(double price) = 0;
  virtual uint64_t VolumeExt() const = 0;
  virtual MTAPIRES VolumeExt(uint64_t volume) = 0;

 protected:
  ~IMTConfirm() = default;
};

// An execution the dealer reports of an order ("DealerExecuteAsync").
class IMTExecution : public IMTApiData {
 public:
  virtual void Release() = 0;
  virtual MTAPIRES Assign(const IMTExecution* other) = 0;
  virtual MTAPIRES Clear() = 0;

  virtual uint32_t Action() const = 0;  // ExecutionAction
  virtual MTAPIRES Action(uint32_t action) = 0;
  virtual uint64_t Login() const = 0;
  virtual MTAPIRES Login(uint64_t login) = 0;
  virtual const char16_t* Symbol() const = 0;
  virtual MTAPIRES Symbol(const char16_t* symbol) = 0;
  virtual uint64_t Order() const = 0;
  virtual MTAPIRES Order(uint64_t order) = 0;
  virtual double OrderPrice() const = 0;
  virtual MTAPIRES OrderPrice(double price) = 0;
  virtual uint32_t DealAction() const = 0;  // DealAction
  virtual MTAPIRES DealAction(uint32_t action) = 0;
  virtual double DealPrice() const = 0;
  virtual MTAPIRES DealPrice(double price) = 0;
  virtual double PriceGateway() const = 0;
  virtual MTAPIRES PriceGateway(double price) = 0;
  virtual uint32_t OrderActivationMode() const = 0;
  virtual MTAPIRES OrderActivationMode(uint32_t mode) = 0;
  virtual int64_t DatetimeMsc() const = 0;
  virtual MTAPIRES DatetimeMsc(int64_t time) = 0;
  virtual uint64_t OrderVolumeExt() const = 0;
  virtual MTAPIRES OrderVolumeExt(uint64_t volume) = 0;
  virtual uint64_t DealVolumeExt() const = 0;
  virtual MTAPIRES DealVolumeExt(uint64_t volume) = 0;
  virtual uint64_t DealVolumeRemaindExt() const = 0;
  virtual MTAPIRES DealVolumeRemaindExt(uint64_t volume) = 0;
  virtual const char16_t* ExternalAccount() const = 0;
  virtual MTAPIRES ExternalAccount(const char16_t* account) = 0;
  virtual const char16_t* DealExternalID() const = 0;
  virtual MTAPIRES DealExternalID(const char16_t* id) = 0;
  virtual const char16_t* OrderExternalID() const = 0;
  virtual MTAPIRES OrderExternalID(const char16_t* id) = 0;

 protected:
  ~IMTExecution() = default;
};

}  // namespace oxel::mt5api
