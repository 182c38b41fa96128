#pragma once

// Result codes, enumerations and the fixed byte layouts of the MT5 Gateway API as the gateway uses
// them. Every layout is declared once here, with its size and offsets pinned by static_asserts; the
// records travel as they are between the gateway and the API library.

#include <cstddef>
#include <cstdint>

namespace oxel::mt5api {

// The result of every API call: 0 on success, a code otherwise.
using MTAPIRES = uint32_t;

inline constexpr MTAPIRES MT_RET_OK = 0;
// A call failed for a reason the code does not narrow down.
inline constexpr MTAPIRES MT_RET_ERROR = 1;
// An argument was refused (a null object, a bad index, an empty name).
inline constexpr MTAPIRES MT_RET_ERR_PARAMS = 3;
// The network layer of the library could not start.
inline constexpr MTAPIRES MT_RET_ERR_NETWORK = 7;
// The server does not have the data yet (the gateway treats it as "nothing to answer", silently).
inline constexpr MTAPIRES MT_RET_ERR_NOTREADY = 10;
// The call is not allowed in the current state (for example dealing before "DealerStart").
inline constexpr MTAPIRES MT_RET_ERR_STATE = 12;
// No such object (a symbol, a user, a file or an export).
inline constexpr MTAPIRES MT_RET_ERR_NOTFOUND = 13;
// The answer of the sink's four query entries: the gateway does not serve them.
inline constexpr MTAPIRES MT_RET_ERR_NOTSUPPORTED = 12000;

// Trade return codes that a dealer confirmation carries.
enum TradeRetcode : uint32_t {
  kTradeRetRejected = 10006,
  kTradeRetPlaced = 10008,
  kTradeRetDone = 10009,
  kTradeRetError = 10011,
  kTradeRetInvalidPrices = 10015,
  kTradeRetInvalidStops = 10016,
  kTradeRetMarketClosed = 10018,
  kTradeRetNoPrices = 10021,
  kTradeRetInvalidExpiration = 10022,
  kTradeRetLocked = 10028,
  kTradeRetFrozen = 10029,
  kTradeRetInvalidFill = 10030,
};

// What a trade request asks for.
enum RequestAction : uint32_t {
  kActionPrice = 0,
  kActionRequest = 1,
  kActionInstant = 2,
  kActionMarket = 3,
  kActionExchange = 4,
  kActionPendingPlace = 5,
  kActionSLTP = 6,
  kActionPendingModify = 7,
  kActionPendingDelete = 8,
  kActionTransfer = 9,
  kActionCloseBy = 10,
  kActionActivate = 100,
  kActionActivateSL = 101,
  kActionActivateTP = 102,
  kActionActivateStopLimit = 103,
  kActionStopoutOrder = 104,
  kActionStopoutPosition = 105,
  kActionExpirationOrder = 106,
  kActionDealerPosExecute = 200,
  kActionDealerOrderPending = 201,
  kActionDealerPosModify = 202,
  kActionDealerOrderModify = 203,
  kActionDealerOrderRemove = 204,
  kActionDealerOrderActivate = 205,
  kActionDealerBalance = 206,
  kActionDealerOrderSLTP = 207,
  kActionDealerCloseBy = 208,
};

enum OrderType : uint32_t {
  kOrderBuy = 0,
  kOrderSell = 1,
  kOrderBuyLimit = 2,
  kOrderSellLimit = 3,
  kOrderBuyStop = 4,
  kOrderSellStop = 5,
  kOrderBuyStopLimit = 6,
  kOrderSellStopLimit = 7,
  kOrderCloseBy = 8,
};

enum OrderFilling : uint32_t {
  kFillFOK = 0,
  kFillIOC = 1,
  kFillReturn = 2,
};

enum OrderExpiration : uint32_t {
  kTimeGTC = 0,
  kTimeDay = 1,
  kTimeSpecified = 2,
  kTimeSpecifiedDay = 3,
};

// Deal actions of a balance operation or an execution.
enum DealAction : uint32_t {
  kDealBuy = 0,
  kDealSell = 1,
  kDealBalance = 2,
  kDealCredit = 3,
  kDealCharge = 4,
  kDealCorrection = 5,
  kDealBonus = 6,
  kDealCommission = 7,
  kDealCommissionDaily = 8,
  kDealCommissionMonthly = 9,
  kDealAgentDaily = 10,
  kDealAgentMonthly = 11,
  kDealInterest = 12,
  kDealBuyCancelled = 13,
  kDealSellCancelled = 14,
  kDealDividend = 15,
  kDealDividendFranked = 16,
  kDealTax = 17,
  kDealAgent = 18,
  kDealStopoutCompensation = 19,
};

// The action of a dealer execution.
enum ExecutionAction : uint32_t {
  kExecutionNewRequest = 0,
  kExecutionNew = 1,
  kExecutionFill = 2,
  kExecutionReject = 3,
  kExecutionModifyRequest = 4,
  kExecutionModify = 5,
  kExecutionModifyReject = 6,
  kExecutionCancelRequest = 7,
  kExecutionCancel = 8,
  kExecutionCancelReject = 9,
};

// Direction of a position.
enum PositionAction : uint32_t {
  kPositionBuy = 0,
  kPositionSell = 1,
};

// Bits of a symbol's (or a group symbol's) fill flags and of a symbol's expiration flags.
enum FillFlags : uint32_t {
  kFillFlagFOK = 1u << 0,
  kFillFlagIOC = 1u << 1,
};
enum ExpirationFlags : uint32_t {
  kExpirationFlagGTC = 1u << 0,
  kExpirationFlagDay = 1u << 1,
  kExpirationFlagSpecified = 1u << 2,
  kExpirationFlagSpecifiedDay = 1u << 3,
};

// How a symbol's margin and profit are computed; the gateway only tells the two forex modes apart.
enum SymbolCalcMode : uint32_t {
  kCalcForex = 0,
  kCalcFutures = 1,
  kCalcCfd = 2,
  kCalcForexNoLeverage = 5,
};

// Types of a gateway configuration parameter.
enum ParamType : uint32_t {
  kParamString = 0,
  kParamInt = 1,
  kParamFloat = 2,
  kParamTime = 3,
  kParamDate = 4,
  kParamDateTime = 5,
  kParamGroups = 6,
  kParamSymbols = 7,
};

// Modes of the server's time table; only kTimeModeWork is a working hour.
enum TimeTableMode : uint32_t {
  kTimeModeClosed = 0,
  kTimeModeWork = 1,
};

// Severity codes of the server journal.
enum JournalCode : uint32_t {
  kJournalInfo = 0,
  kJournalWarning = 1,
  kJournalError = 2,
  kJournalCritical = 3,
};

// Kinds of server a disconnection notice names.
enum ServerKind : uint32_t {
  kServerTrade = 1,
  kServerHistory = 2,
  kServerEcn = 3,
  kServerBackup = 4,
};

// Request flag bits the gateway reads.
enum RequestFlags : uint64_t {
  kRequestFlagClose = 0x01,
  kRequestFlagPrice = 0x04,
  kRequestFlagSL = 0x10,
  kRequestFlagTP = 0x20,
  kRequestFlagExpiration = 0x40,
};

// Bounds of the API-data addresses: an application id and a value id within it.
inline constexpr uint16_t kApiDataMinAppId = 1;
inline constexpr uint16_t kApiDataMaxAppId = 4095;
inline constexpr uint8_t kApiDataMinId = 1;
inline constexpr uint8_t kApiDataMaxId = 15;

// ---------------------------------------------------------------------------------------------------
// Records. Texts are UTF-16, zero-terminated inside their field.

// The gateway's description, handed to the creation exports.
struct MTGatewayInfo {
  static constexpr size_t kNameLength = 128;
  static constexpr size_t kShortTextLength = 64;
  static constexpr size_t kDescriptionLength = 512;
  static constexpr size_t kTagLength = 16;

  uint32_t version;                           // 0
  uint32_t version_api;                       // 4
  char16_t name[kNameLength];                 // 8
  char16_t copyright[kNameLength];            // 264: the maker's notice line
  char16_t server_default[kNameLength];       // 520: host and port of the default server
  char16_t login_default[kShortTextLength];   // 776
  char16_t password_default[kShortTextLength];  // 904
  uint8_t reserved_params[1024];              // 1032
  uint32_t mode;                              // 2056
  uint32_t fields;                            // 2060
  char16_t description[kDescriptionLength];   // 2064
  char16_t module_id[kTagLength];             // 3088
  char16_t build_date[kTagLength];            // 3120
  char16_t build_date_api[kTagLength];        // 3152
  uint8_t reserved[128];                      // 3184
};
static_assert(sizeof(MTGatewayInfo) == 3312);
static_assert(offsetof(MTGatewayInfo, version) == 0);
static_assert(offsetof(MTGatewayInfo, version_api) == 4);
static_assert(offsetof(MTGatewayInfo, name) == 8);
static_assert(offsetof(MTGatewayInfo, copyright) == 264);
static_assert(offsetof(MTGatewayInfo, server_default) == 520);
static_assert(offsetof(MTGatewayInfo, login_default) == 776);
static_assert(offsetof(MTGatewayInfo, password_default) == 904);
static_assert(offsetof(MTGatewayInfo, reserved_params) == 1032);
static_assert(offsetof(MTGatewayInfo, mode) == 2056);
static_assert(offsetof(MTGatewayInfo, fields) == 2060);
static_assert(offsetof(MTGatewayInfo, description) == 2064);
static_assert(offsetof(MTGatewayInfo, module_id) == 3088);
static_assert(offsetof(MTGatewayInfo, build_date) == 3120);
static_assert(offsetof(MTGatewayInfo, build_date_api) == 3152);
static_assert(offsetof(MTGatewayInfo, reserved) == 3184);

#pragma pack(push, 1)
// One change of one level of a symbol's book. The clearing item (type kBookClear, everything else
// zero) empties the symbol's whole book. A level item whose two volume changes are both 0 removes
// the level; any other adds the signed changes to the level.
struct MTBookItem {
  enum Type : uint32_t { kBookClear = 0, kBookSell = 1, kBookBuy = 2 };

  uint32_t type;          // 0
  double price;           // 4
  int64_t volume;         // 12: MT5 volume units (1/10000 contract)
  int64_t volume_ext;     // 20: MT5 extended units (1e-8 contract)
  uint8_t reserved[24];   // 28
};

// A batch of book changes of one symbol, as "SendBookDiffs" takes it.
struct MTBookDiff {
  static constexpr size_t kSymbolLength = 32;
  static constexpr size_t kMaxItems = 128;

  char16_t symbol[kSymbolLength];  // 0: at most 31 characters used
  MTBookItem items[kMaxItems];     // 64
  uint32_t items_total;            // 6720
  uint8_t reserved[256];           // 6724
};
#pragma pack(pop)
static_assert(sizeof(MTBookItem) == 52);
static_assert(offsetof(MTBookItem, type) == 0);
static_assert(offsetof(MTBookItem, price) == 4);
static_assert(offsetof(MTBookItem, volume) == 12);
static_assert(offsetof(MTBookItem, volume_ext) == 20);
static_assert(offsetof(MTBookItem, reserved) == 28);
static_assert(sizeof(MTBookDiff) == 6980);
static_assert(offsetof(MTBookDiff, symbol) == 0);
static_assert(offsetof(MTBookDiff, items) == 64);
static_assert(offsetof(MTBookDiff, items_total) == 6720);
static_assert(offsetof(MTBookDiff, reserved) == 6724);

// One tick of the price history.
struct MTTickShort {
  int64_t datetime;      // 0: seconds since 1970
  double bid;            // 8
  double ask;            // 16
  double last;           // 24
  uint64_t volume;       // 32
  int64_t datetime_msc;  // 40: milliseconds since 1970
  uint32_t flags;        // 48
  uint8_t reserved[12];  // 52
};
static_assert(sizeof(MTTickShort) == 64);
static_assert(offsetof(MTTickShort, bid) == 8);
static_assert(offsetof(MTTickShort, ask) == 16);

}  // namespace oxel::mt5api
