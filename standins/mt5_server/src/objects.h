/*
 * Implements the API's configuration, request, confirmation and execution interfaces as in-memory
 * values. The server side builds most of them from spec structs, whose constructors fill the
 * fields directly, while the gateway reads and changes them through getters and setters that
 * macros generate. A setter asks the failure table before it touches anything, so a call that is
 * made to fail changes nothing; plain getters return a value and cannot fail this way. Confirm and
 * Execution go the other way: their setters collect what was reported and ToRecord turns it into a
 * plain record. Lists inside an object hold Data structs rather than interface objects, so copying
 * an object needs no cloning through pointers.
 */
#pragma once

// The stand-in's MT5 objects: plain values behind the API's interfaces. Each keeps its fields in a
// Data struct, so Assign copies it and Clear resets it. Every call that returns a result code may be
// made to fail through the failure table (FailureFor).

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oxel/mt5_server/control.h"
#include "oxel/mt5api/objects.h"

namespace oxel::mt5server {

// The injected failure of `call`, or MT_RET_OK; counts the use down.
mt5api::MTAPIRES FailureFor(const char* call);

// A text field: null until set.
class TextField {
 public:
  // Null and empty are different states: Set(nullptr) makes Get return null, while Set(u"") makes
  // it return a pointer to an empty string. ToText keeps the same difference as nullopt against an
  // empty text.
  TextField() = default;
  TextField(const Text& text) { if (text) Set(text->c_str()); }  // NOLINT: implicit from a spec
  // The pointer leads into value_, so it holds only until the field is next changed or its owner
  // is destroyed; a caller that needs the text longer must copy it.
  const char16_t* Get() const { return set_ ? value_.c_str() : nullptr; }
  void Set(const char16_t* text) {
    set_ = text != nullptr;
    value_ = text ? text : u"";
  }
  Text ToText() const { return set_ ? Text(value_) : std::nullopt; }

 private:
  bool set_ = false;
  std::u16string value_;
};

// Returns from the enclosing method, which must therefore return MTAPIRES, and has to stand before
// the first change of state. The key is the bare call name without a class: the setters named
// Symbol of a translation, a request and an execution all ask for "Symbol", and "Assign" and
// "Clear" are likewise shared by all the classes here. As each question uses up one count of an
// injected failure, a call should ask only once.
#define OXEL_STANDIN_FAIL(call) \
  if (const mt5api::MTAPIRES rc_ = FailureFor(call); rc_ != mt5api::MT_RET_OK) return rc_

// Getter and setter of a plain field.
#define OXEL_STANDIN_VALUE(Name, Type, field)         \
  Type Name() const override { return data_.field; } \
  mt5api::MTAPIRES Name(Type value) override {       \
    OXEL_STANDIN_FAIL(#Name);                        \
    data_.field = value;                             \
    return mt5api::MT_RET_OK;                        \
  }
// Getter and setter of a text field.
#define OXEL_STANDIN_TEXT(Name, field)                                   \
  const char16_t* Name() const override { return data_.field.Get(); }   \
  mt5api::MTAPIRES Name(const char16_t* value) override {               \
    OXEL_STANDIN_FAIL(#Name);                                           \
    data_.field.Set(value);                                             \
    return mt5api::MT_RET_OK;                                           \
  }

// Release, Assign and Clear of a class `Self` over `Interface`.
#define OXEL_STANDIN_BASICS(Self, Interface)                              \
  void Release() override { delete this; }                                \
  mt5api::MTAPIRES Assign(const mt5api::Interface* other) override {      \
    OXEL_STANDIN_FAIL("Assign");                                          \
    const auto* source = dynamic_cast<const Self*>(other);                \
    if (!source) return mt5api::MT_RET_ERR_PARAMS;                        \
    data_ = source->data_;                                                \
    return mt5api::MT_RET_OK;                                             \
  }                                                                       \
  mt5api::MTAPIRES Clear() override {                                     \
    OXEL_STANDIN_FAIL("Clear");                                           \
    data_ = Data{};                                                       \
    return mt5api::MT_RET_OK;                                             \
  }

// API data in order of application id, then value id, so that recordings list it in a fixed order; in
// a list that keeps its room when the object is cleared or assigned: an order's executions set a dozen
// values each, and a node allocated per value made the stand-in's calls cost more than the gateway's
// work around them.
class ApiDataStore {
 public:
  using Value = std::variant<int64_t, uint64_t, double>;

  ApiDataStore() = default;
  ApiDataStore(const ApiDataStore&) = default;
  // Copies into the existing vector instead of replacing it, so room already allocated in this
  // object is used again.
  ApiDataStore& operator=(const ApiDataStore& other) {
    values_.assign(other.values_.begin(), other.values_.end());
    return *this;
  }
  // Copies on purpose, although the source could be moved from. Clear runs data_ = Data{}, which
  // ends up here with an empty temporary; taking over its vector would throw away the room this
  // list has already allocated.
  ApiDataStore& operator=(ApiDataStore&& other) { return *this = other; }

  // Adds a value or overwrites the one under the same pair of ids, so a pair occurs at most once.
  // Overwriting replaces the type as well: after an int64_t and then a double under one pair, only
  // a read as double succeeds. The failure check sits here and not in the generated ApiDataSet
  // methods, so their three overloads share one key and count one use per call.
  mt5api::MTAPIRES Set(uint16_t app_id, uint8_t id, Value value) {
    OXEL_STANDIN_FAIL("ApiDataSet");
    if (app_id < mt5api::kApiDataMinAppId || app_id > mt5api::kApiDataMaxAppId || id < mt5api::kApiDataMinId ||
        id > mt5api::kApiDataMaxId) {
      return mt5api::MT_RET_ERR_PARAMS;
    }
    const auto at = Find(values_, app_id, id);
    if (at != values_.end() && at->app_id == app_id && at->id == id) {
      at->value = value;
    } else {
      // Find returned the first entry with a greater key, or the end, so inserting in front of it
      // keeps the list sorted. The binary search relies on that order.
      values_.insert(at, ApiDataValue{app_id, id, value});
    }
    return mt5api::MT_RET_OK;
  }
  // T has to be the very type that was stored, with no conversion: a value set as int64_t and read
  // as uint64_t gives MT_RET_ERR_NOTFOUND, just like an absent one. Ids outside the range accepted
  // by Set also end as not found, since there is no separate range check here. On each failure
  // `value` keeps what the caller had in it.
  template <typename T>
  mt5api::MTAPIRES Get(uint16_t app_id, uint8_t id, T& value) const {
    OXEL_STANDIN_FAIL("ApiDataGet");
    const auto at = Find(values_, app_id, id);
    if (at == values_.end() || at->app_id != app_id || at->id != id || !std::holds_alternative<T>(at->value)) {
      return mt5api::MT_RET_ERR_NOTFOUND;
    }
    value = std::get<T>(at->value);
    return mt5api::MT_RET_OK;
  }
  void ClearAll() { values_.clear(); }
  std::vector<ApiDataValue> ToList() const { return values_; }

 private:
  // The first value of `values` not ordered before (app_id, id).
  template <typename Values>
  static auto Find(Values& values, uint16_t app_id, uint8_t id) -> decltype(values.begin()) {
    // Pairs compare by application id first and by value id second. With entries (5, 1) and (5,
    // 3), the key (5, 2) lands on (5, 3) and the key (6, 0) on the end. The result is thus only a
    // position, and both callers must still compare the ids before they treat it as a match.
    return std::lower_bound(values.begin(), values.end(), std::pair{app_id, id},
                            [](const ApiDataValue& value, const std::pair<uint16_t, uint8_t>& key) {
                              return std::pair{value.app_id, value.id} < key;
                            });
  }

  std::vector<ApiDataValue> values_;
};

// For a class whose Data has an api_data member. Set and Get ask the failure table inside the
// store, so these wrappers must not ask again, or one call would use up two counts;
// ApiDataClearAll asks here because the store's ClearAll does not.
#define OXEL_STANDIN_API_DATA                                                                        \
  mt5api::MTAPIRES ApiDataSet(uint16_t app_id, uint8_t id, int64_t value) override {                 \
    return data_.api_data.Set(app_id, id, value);                                                    \
  }                                                                                                  \
  mt5api::MTAPIRES ApiDataSet(uint16_t app_id, uint8_t id, uint64_t value) override {                \
    return data_.api_data.Set(app_id, id, value);                                                    \
  }                                                                                                  \
  mt5api::MTAPIRES ApiDataSet(uint16_t app_id, uint8_t id, double value) override {                  \
    return data_.api_data.Set(app_id, id, value);                                                    \
  }                                                                                                  \
  mt5api::MTAPIRES ApiDataGet(uint16_t app_id, uint8_t id, int64_t& value) const override {          \
    return data_.api_data.Get(app_id, id, value);                                                    \
  }                                                                                                  \
  mt5api::MTAPIRES ApiDataGet(uint16_t app_id, uint8_t id, uint64_t& value) const override {         \
    return data_.api_data.Get(app_id, id, value);                                                    \
  }                                                                                                  \
  mt5api::MTAPIRES ApiDataGet(uint16_t app_id, uint8_t id, double& value) const override {           \
    return data_.api_data.Get(app_id, id, value);                                                    \
  }                                                                                                  \
  mt5api::MTAPIRES ApiDataClearAll() override {                                                      \
    OXEL_STANDIN_FAIL("ApiDataClearAll");                                                            \
    data_.api_data.ClearAll();                                                                       \
    return mt5api::MT_RET_OK;                                                                        \
  }

// A gateway parameter. The integer, float and text values are separate fields, and the type is
// only a label beside them: setting one neither converts nor clears the others.
class ConParam final : public mt5api::IMTConParam {
 public:
  struct Data {
    TextField name;
    uint32_t type = mt5api::kParamString;
    int64_t int_value = 0;
    double float_value = 0.0;
    TextField text_value;
  };
  ConParam() = default;
  explicit ConParam(const ParamSpec& spec) {
    // Filled by position, so the order here must follow the order of the fields in Data. The same
    // goes for the other braced assignments to data_ in this file.
    data_ = {spec.name, spec.type, spec.int_value, spec.float_value, spec.text_value};
  }
  // Release deletes the object itself, so it may be called only on one made with new, and only
  // once. Assign accepts only the same concrete class: null or another implementation of the
  // interface gives MT_RET_ERR_PARAMS and leaves the fields alone. Clear brings back the defaults
  // written in Data, here a type of kParamString.
  OXEL_STANDIN_BASICS(ConParam, IMTConParam)
  OXEL_STANDIN_TEXT(Name, name)
  OXEL_STANDIN_VALUE(Type, uint32_t, type)
  OXEL_STANDIN_VALUE(ValueInt, int64_t, int_value)
  OXEL_STANDIN_VALUE(ValueFloat, double, float_value)
  OXEL_STANDIN_TEXT(Value, text_value)

 private:
  Data data_;
};

// Pairs a symbol with its source. Either text may be null, and nothing here checks that a symbol
// is unique; ConGateway::TranslateGet settles duplicates by list order.
class ConTranslate final : public mt5api::IMTConGatewayTranslate {
 public:
  struct Data {
    TextField symbol;
    TextField source;
  };
  ConTranslate() = default;
  explicit ConTranslate(const TranslateSpec& spec) { data_ = {spec.symbol, spec.source}; }
  OXEL_STANDIN_BASICS(ConTranslate, IMTConGatewayTranslate)
  OXEL_STANDIN_TEXT(Symbol, symbol)
  OXEL_STANDIN_TEXT(Source, source)

 private:
  Data data_;
};

class ConGateway final : public mt5api::IMTConGateway {
 public:
  // The lists keep entries in the order they were added, and the position arguments of the calls
  // below index straight into them. Clear empties all of them together with the texts.
  struct Data {
    TextField name, server, login, password;
    std::vector<ConParam::Data> params;
    std::vector<TextField> symbols;
    std::vector<TextField> groups;
    std::vector<ConTranslate::Data> translations;
  };
  ConGateway() = default;
  // Writes the fields directly instead of calling the setters, so building a configuration neither
  // meets an injected failure nor uses one up.
  explicit ConGateway(const GatewayConfigSpec& spec) {
    data_.name = spec.name;
    data_.server = spec.server;
    data_.login = spec.login;
    data_.password = spec.password;
    for (const auto& param : spec.params) data_.params.push_back({param.name, param.type, param.int_value,
                                                                  param.float_value, param.text_value});
    for (const auto& symbol : spec.symbols) data_.symbols.emplace_back(symbol);
    for (const auto& group : spec.groups) data_.groups.emplace_back(group);
    for (const auto& translate : spec.translations) data_.translations.push_back({translate.symbol, translate.source});
  }
  OXEL_STANDIN_BASICS(ConGateway, IMTConGateway)
  OXEL_STANDIN_TEXT(Name, name)
  OXEL_STANDIN_TEXT(TradingServer, server)
  OXEL_STANDIN_TEXT(TradingLogin, login)
  OXEL_STANDIN_TEXT(TradingPassword, password)

  uint32_t ParameterTotal() const override { return static_cast<uint32_t>(data_.params.size()); }
  mt5api::MTAPIRES ParameterNext(uint32_t pos, mt5api::IMTConParam* param) const override;
  mt5api::MTAPIRES ParameterAdd(const mt5api::IMTConParam* param) override;
  uint32_t SymbolTotal() const override { return static_cast<uint32_t>(data_.symbols.size()); }
  // Null has two meanings here: the position is past the end, or the entry itself was added as
  // null. SymbolTotal tells them apart, as it counts null entries too.
  const char16_t* Symbol(uint32_t pos) const override {
    return pos < data_.symbols.size() ? data_.symbols[pos].Get() : nullptr;
  }
  // Appends without looking at the text, so null and repeated symbols each take a position of
  // their own.
  mt5api::MTAPIRES SymbolAdd(const char16_t* symbol) override {
    OXEL_STANDIN_FAIL("SymbolAdd");
    data_.symbols.emplace_back().Set(symbol);
    return mt5api::MT_RET_OK;
  }
  uint32_t GroupTotal() const override { return static_cast<uint32_t>(data_.groups.size()); }
  const char16_t* Group(uint32_t pos) const override {
    return pos < data_.groups.size() ? data_.groups[pos].Get() : nullptr;
  }
  // Follows the same rules as SymbolAdd; the mask is stored as given and is not interpreted here.
  mt5api::MTAPIRES GroupAdd(const char16_t* group_mask) override {
    OXEL_STANDIN_FAIL("GroupAdd");
    data_.groups.emplace_back().Set(group_mask);
    return mt5api::MT_RET_OK;
  }
  uint32_t TranslateTotal() const override { return static_cast<uint32_t>(data_.translations.size()); }
  mt5api::MTAPIRES TranslateNext(uint32_t pos, mt5api::IMTConGatewayTranslate* translate) const override;
  mt5api::MTAPIRES TranslateGet(const char16_t* symbol, mt5api::IMTConGatewayTranslate* translate) const override;
  mt5api::MTAPIRES TranslateAdd(const mt5api::IMTConGatewayTranslate* translate) override;

 private:
  Data data_;
};

// The settings of one symbol inside a group. Each setting is stored beside a default of its own,
// and the two are independent: changing one leaves the other as it was, and no getter falls back
// from a value to its default.
class ConGroupSymbol final : public mt5api::IMTConGroupSymbol {
 public:
  struct Data {
    TextField path;
    uint32_t fill_flags = 0, fill_flags_default = 0;
    int32_t spread_diff = 0, spread_diff_default = 0;
    uint64_t volume_step_ext = 0, volume_step_ext_default = 0;
  };
  ConGroupSymbol() = default;
  explicit ConGroupSymbol(const GroupSymbolSpec& spec) {
    // Value and default alternate here as they do in Data. Neighbouring fields have the same type,
    // so a swapped pair would still compile.
    data_ = {spec.path, spec.fill_flags, spec.fill_flags_default, spec.spread_diff, spec.spread_diff_default,
             spec.volume_step_ext, spec.volume_step_ext_default};
  }
  // Together with data() this lets ConGroup keep bare Data in its list and wrap it in an object
  // only when a caller asks for one.
  explicit ConGroupSymbol(const Data& data) : data_(data) {}
  const Data& data() const { return data_; }
  OXEL_STANDIN_BASICS(ConGroupSymbol, IMTConGroupSymbol)
  OXEL_STANDIN_TEXT(Path, path)
  OXEL_STANDIN_VALUE(FillFlags, uint32_t, fill_flags)
  OXEL_STANDIN_VALUE(FillFlagsDefault, uint32_t, fill_flags_default)
  OXEL_STANDIN_VALUE(SpreadDiff, int32_t, spread_diff)
  OXEL_STANDIN_VALUE(SpreadDiffDefault, int32_t, spread_diff_default)
  OXEL_STANDIN_VALUE(VolumeStepExt, uint64_t, volume_step_ext)
  OXEL_STANDIN_VALUE(VolumeStepExtDefault, uint64_t, volume_step_ext_default)

 private:
  Data data_;
};

// A list that copies share until one of them changes it: a group hands its symbols to every request
// without copying them each time.
template <typename T>
class SharedList {
 public:
  SharedList() = default;
  // Takes the finished vector in one step. Building the same list through push_back would copy all
  // earlier items again for each new one.
  explicit SharedList(std::vector<T> items) : items_(std::make_shared<const std::vector<T>>(std::move(items))) {}
  // A default-made list has no vector at all, which counts as empty.
  size_t size() const { return items_ ? items_->size() : 0; }
  // Does no bounds check, and an empty list may have no vector to index, so callers compare the
  // index with size() first, as SymbolNext does.
  const T& operator[](size_t index) const { return (*items_)[index]; }
  // Builds a longer copy and then switches only this list to it. If two groups share [A, B] and
  // one adds C, that one holds [A, B, C] while the other still sees [A, B]. The vector is const
  // behind the pointer so that no holder can change it in place. `item` may even refer into this
  // list, since the old vector lives until the switch.
  void push_back(const T& item) {
    auto changed = items_ ? std::make_shared<std::vector<T>>(*items_) : std::make_shared<std::vector<T>>();
    changed->push_back(item);
    items_ = std::move(changed);
  }

 private:
  std::shared_ptr<const std::vector<T>> items_;
};

class ConGroup final : public mt5api::IMTConGroup {
 public:
  struct Data {
    TextField name;
    TextField currency;
    SharedList<ConGroupSymbol::Data> symbols;
  };
  ConGroup() = default;
  // Copying a group copies its two texts but only the pointer to its symbols. Assign works the
  // same way, because it copies Data as a whole.
  ConGroup(const ConGroup&) = default;
  ConGroup& operator=(const ConGroup&) = default;
  explicit ConGroup(const GroupSpec& spec) {
    data_.name = spec.name;
    data_.currency = spec.currency;
    std::vector<ConGroupSymbol::Data> symbols;
    symbols.reserve(spec.symbols.size());
    // Goes through ConGroupSymbol so that the mapping from spec to fields is written in one place
    // only.
    for (const auto& symbol : spec.symbols) symbols.push_back(ConGroupSymbol(symbol).data());
    data_.symbols = SharedList<ConGroupSymbol::Data>(std::move(symbols));
  }
  const Data& data() const { return data_; }
  OXEL_STANDIN_BASICS(ConGroup, IMTConGroup)
  OXEL_STANDIN_TEXT(Group, name)
  OXEL_STANDIN_TEXT(Currency, currency)
  uint32_t SymbolTotal() const override { return static_cast<uint32_t>(data_.symbols.size()); }
  // Hands out a copy: changes the caller makes to `symbol` afterwards do not reach the group. A
  // position past the end, a null target and a foreign target all give MT_RET_ERR_PARAMS, and the
  // target then stays as it was.
  mt5api::MTAPIRES SymbolNext(uint32_t pos, mt5api::IMTConGroupSymbol* symbol) const override {
    OXEL_STANDIN_FAIL("SymbolNext");
    auto* target = dynamic_cast<ConGroupSymbol*>(symbol);
    if (pos >= data_.symbols.size() || !target) return mt5api::MT_RET_ERR_PARAMS;
    *target = ConGroupSymbol(data_.symbols[pos]);
    return mt5api::MT_RET_OK;
  }
  mt5api::MTAPIRES SymbolAdd(const mt5api::IMTConGroupSymbol* symbol) override {
    OXEL_STANDIN_FAIL("SymbolAdd");
    const auto* source = dynamic_cast<const ConGroupSymbol*>(symbol);
    if (!source) return mt5api::MT_RET_ERR_PARAMS;
    // Detaches this group from any others that shared its list, so they do not see the new symbol.
    data_.symbols.push_back(source->data());
    return mt5api::MT_RET_OK;
  }

 private:
  Data data_;
};

// One trading session as an open and a close value. They are kept as given, with no check that
// open comes before close.
class ConSymbolSession final : public mt5api::IMTConSymbolSession {
 public:
  struct Data {
    uint32_t open = 0;
    uint32_t close = 0;
  };
  ConSymbolSession() = default;
  explicit ConSymbolSession(const Data& data) : data_(data) {}
  const Data& data() const { return data_; }
  OXEL_STANDIN_BASICS(ConSymbolSession, IMTConSymbolSession)
  OXEL_STANDIN_VALUE(Open, uint32_t, open)
  OXEL_STANDIN_VALUE(Close, uint32_t, close)

 private:
  Data data_;
};

// A symbol's settings together with its trading sessions. The fields are independent: setting
// Digits, for instance, does not recompute Point, so whoever fills the object must keep them
// consistent.
class ConSymbol final : public mt5api::IMTConSymbol {
 public:
  struct Data {
    TextField name, path, source, currency_base, currency_profit, currency_margin;
    uint32_t digits = 0;
    double point = 0.0;
    uint32_t calc_mode = 0, fill_flags = 0, expiration_flags = 0;
    double contract_size = 0.0;
    int32_t stops_level = 0, freeze_level = 0;
    uint64_t volume_step_ext = 0;
    // One list per weekday, indexed by the weekday number from 0 to kWeekDays - 1. A day without
    // sessions has an empty list.
    std::array<std::vector<ConSymbolSession::Data>, kWeekDays> sessions;
  };
  ConSymbol() = default;
  explicit ConSymbol(const SymbolSpec& spec) {
    data_.name = spec.name;
    data_.path = spec.path;
    data_.source = spec.source;
    data_.currency_base = spec.currency_base;
    data_.currency_profit = spec.currency_profit;
    data_.currency_margin = spec.currency_margin;
    data_.digits = spec.digits;
    data_.point = spec.point;
    data_.calc_mode = spec.calc_mode;
    data_.fill_flags = spec.fill_flags;
    data_.expiration_flags = spec.expiration_flags;
    data_.contract_size = spec.contract_size;
    data_.stops_level = spec.stops_level;
    data_.freeze_level = spec.freeze_level;
    data_.volume_step_ext = spec.volume_step_ext;
    // Reads spec.sessions at each index below kWeekDays, so the spec must provide an entry for
    // every weekday, even if it is empty.
    for (size_t day = 0; day < kWeekDays; ++day) {
      for (const auto& session : spec.sessions[day]) data_.sessions[day].push_back({session.open, session.close});
    }
  }
  OXEL_STANDIN_BASICS(ConSymbol, IMTConSymbol)
  OXEL_STANDIN_TEXT(Symbol, name)
  OXEL_STANDIN_TEXT(Path, path)
  OXEL_STANDIN_TEXT(Source, source)
  OXEL_STANDIN_TEXT(CurrencyBase, currency_base)
  OXEL_STANDIN_TEXT(CurrencyProfit, currency_profit)
  OXEL_STANDIN_TEXT(CurrencyMargin, currency_margin)
  OXEL_STANDIN_VALUE(Digits, uint32_t, digits)
  OXEL_STANDIN_VALUE(Point, double, point)
  OXEL_STANDIN_VALUE(CalcMode, uint32_t, calc_mode)
  OXEL_STANDIN_VALUE(FillFlags, uint32_t, fill_flags)
  OXEL_STANDIN_VALUE(ExpirFlags, uint32_t, expiration_flags)
  OXEL_STANDIN_VALUE(ContractSize, double, contract_size)
  OXEL_STANDIN_VALUE(StopsLevel, int32_t, stops_level)
  OXEL_STANDIN_VALUE(FreezeLevel, int32_t, freeze_level)
  OXEL_STANDIN_VALUE(VolumeStepExt, uint64_t, volume_step_ext)

  uint32_t SessionTradeTotal(uint32_t weekday) const override {
    // A weekday out of range counts as a day without sessions, since this call has no result code
    // to report it with. SessionTradeNext answers the same weekday with MT_RET_ERR_PARAMS.
    return weekday < kWeekDays ? static_cast<uint32_t>(data_.sessions[weekday].size()) : 0;
  }
  mt5api::MTAPIRES SessionTradeNext(uint32_t weekday, uint32_t pos, mt5api::IMTConSymbolSession* session) const override {
    OXEL_STANDIN_FAIL("SessionTradeNext");
    auto* target = dynamic_cast<ConSymbolSession*>(session);
    // The order of the tests matters: the weekday must be checked before it indexes the array, and
    // only then can the position be compared with that day's list.
    if (weekday >= kWeekDays || pos >= data_.sessions[weekday].size() || !target) return mt5api::MT_RET_ERR_PARAMS;
    *target = ConSymbolSession(data_.sessions[weekday][pos]);
    return mt5api::MT_RET_OK;
  }
  mt5api::MTAPIRES SessionTradeAdd(uint32_t weekday, const mt5api::IMTConSymbolSession* session) override {
    OXEL_STANDIN_FAIL("SessionTradeAdd");
    const auto* source = dynamic_cast<const ConSymbolSession*>(session);
    if (weekday >= kWeekDays || !source) return mt5api::MT_RET_ERR_PARAMS;
    // Appends in the order of the calls; sessions are not sorted, merged or checked for overlap.
    data_.sessions[weekday].push_back(source->data());
    return mt5api::MT_RET_OK;
  }

 private:
  Data data_;
};

// A table with one mode for each hour of each weekday. It stores the modes as plain numbers and
// gives them no meaning.
class ConTime final : public mt5api::IMTConTime {
 public:
  static constexpr uint32_t kHours = 24;
  struct Data {
    // The braces set each entry to zero. Clear relies on this too, as it assigns a fresh Data and
    // so puts all hours back to 0.
    std::array<std::array<uint32_t, kHours>, mt5api::IMTConSymbol::kWeekDays> modes{};
  };
  ConTime() = default;
  explicit ConTime(const Data& data) : data_(data) {}
  OXEL_STANDIN_BASICS(ConTime, IMTConTime)
  mt5api::MTAPIRES TimeTableGet(uint32_t weekday, uint32_t hour, uint32_t& mode) const override {
    OXEL_STANDIN_FAIL("TimeTableGet");
    // Hours run from 0 to 23, and 24 is refused rather than taken as the next day's first hour.
    // `mode` is written only on success.
    if (weekday >= mt5api::IMTConSymbol::kWeekDays || hour >= kHours) return mt5api::MT_RET_ERR_PARAMS;
    mode = data_.modes[weekday][hour];
    return mt5api::MT_RET_OK;
  }
  mt5api::MTAPIRES TimeTableSet(uint32_t weekday, uint32_t hour, uint32_t mode) override {
    OXEL_STANDIN_FAIL("TimeTableSet");
    if (weekday >= mt5api::IMTConSymbol::kWeekDays || hour >= kHours) return mt5api::MT_RET_ERR_PARAMS;
    data_.modes[weekday][hour] = mode;
    return mt5api::MT_RET_OK;
  }

 private:
  Data data_;
};

// An account as the API shows it: login, group name and colour. The group is held as text only,
// with no link to a ConGroup object.
class User final : public mt5api::IMTUser {
 public:
  struct Data {
    uint64_t login = 0;
    TextField group;
    uint32_t color = 0;
  };
  User() = default;
  explicit User(const UserSpec& spec) { data_ = {spec.login, spec.group, spec.color}; }
  OXEL_STANDIN_BASICS(User, IMTUser)
  OXEL_STANDIN_VALUE(Login, uint64_t, login)
  OXEL_STANDIN_TEXT(Group, group)
  OXEL_STANDIN_VALUE(Color, uint32_t, color)

 private:
  Data data_;
};

// A trade request, filled from a RequestSpec or by the setters. It does not check one field
// against another, so combinations that make no sense are kept as given.
class Request final : public mt5api::IMTRequest {
 public:
  struct Data {
    uint32_t id = 0, action = 0;
    uint64_t login = 0, dealer = 0;
    // These texts start as null, not empty, and stay so when the spec leaves them out; code that
    // reads them through the getters has to allow for null.
    TextField group, symbol, symbol_alias;
    uint64_t order = 0;
    uint32_t type = 0, type_fill = 0, type_time = 0;
    int64_t time_expiration = 0;
    uint64_t volume_ext = 0;
    double price_order = 0, price_trigger = 0, price_sl = 0, price_tp = 0, price_bid = 0, price_ask = 0;
    uint64_t position = 0, position_by = 0, flags = 0;
    TextField external_account, order_external_id, position_external_id, ip;
    ApiDataStore api_data;
  };
  Request() = default;
  explicit Request(const RequestSpec& spec) {
    // Assigned by name rather than by position, because long runs of fields share a type and a
    // shift by one would go unnoticed. A field added to Data needs its line here as well, or it
    // keeps its default.
    data_.id = spec.id;
    data_.action = spec.action;
    data_.login = spec.login;
    data_.dealer = spec.dealer;
    data_.group = spec.group;
    data_.symbol = spec.symbol;
    data_.symbol_alias = spec.symbol_alias;
    data_.order = spec.order;
    data_.type = spec.type;
    data_.type_fill = spec.type_fill;
    data_.type_time = spec.type_time;
    data_.time_expiration = spec.time_expiration;
    data_.volume_ext = spec.volume_ext;
    data_.price_order = spec.price_order;
    data_.price_trigger = spec.price_trigger;
    data_.price_sl = spec.price_sl;
    data_.price_tp = spec.price_tp;
    data_.price_bid = spec.price_bid;
    data_.price_ask = spec.price_ask;
    data_.position = spec.position;
    data_.position_by = spec.position_by;
    data_.flags = spec.flags;
    data_.external_account = spec.external_account;
    data_.order_external_id = spec.order_external_id;
    data_.position_external_id = spec.position_external_id;
    data_.ip = spec.ip;
    for (const auto& value : spec.api_data) {
      // The generic lambda receives each value in its stored type, so an int64_t stays an int64_t
      // for the exact match in Get. Going through Set means that the id ranges and an injected
      // "ApiDataSet" failure apply here too; a value refused there is left out, and a repeated
      // pair of ids keeps the last value.
      std::visit([&](auto v) { data_.api_data.Set(value.app_id, value.id, v); }, value.value);
    }
  }
  OXEL_STANDIN_BASICS(Request, IMTRequest)
  OXEL_STANDIN_API_DATA
  OXEL_STANDIN_VALUE(ID, uint32_t, id)
  OXEL_STANDIN_VALUE(Action, uint32_t, action)
  OXEL_STANDIN_VALUE(Login, uint64_t, login)
  OXEL_STANDIN_VALUE(Dealer, uint64_t, dealer)
  OXEL_STANDIN_TEXT(Group, group)
  OXEL_STANDIN_TEXT(Symbol, symbol)
  OXEL_STANDIN_TEXT(SymbolAlias, symbol_alias)
  OXEL_STANDIN_VALUE(Order, uint64_t, order)
  OXEL_STANDIN_VALUE(Type, uint32_t, type)
  OXEL_STANDIN_VALUE(TypeFill, uint32_t, type_fill)
  OXEL_STANDIN_VALUE(TypeTime, uint32_t, type_time)
  OXEL_STANDIN_VALUE(TimeExpiration, int64_t, time_expiration)
  OXEL_STANDIN_VALUE(VolumeExt, uint64_t, volume_ext)
  OXEL_STANDIN_VALUE(PriceOrder, double, price_order)
  OXEL_STANDIN_VALUE(PriceTrigger, double, price_trigger)
  OXEL_STANDIN_VALUE(PriceSL, double, price_sl)
  OXEL_STANDIN_VALUE(PriceTP, double, price_tp)
  OXEL_STANDIN_VALUE(PriceBid, double, price_bid)
  OXEL_STANDIN_VALUE(PriceAsk, double, price_ask)
  OXEL_STANDIN_VALUE(Position, uint64_t, position)
  OXEL_STANDIN_VALUE(PositionBy, uint64_t, position_by)
  OXEL_STANDIN_VALUE(Flags, uint64_t, flags)
  OXEL_STANDIN_TEXT(ExternalAccount, external_account)
  OXEL_STANDIN_TEXT(OrderExternalID, order_external_id)
  OXEL_STANDIN_TEXT(PositionExternalID, position_external_id)
  OXEL_STANDIN_TEXT(IP, ip)

 private:
  Data data_;
};

// The three order fields that the interface exposes here. They are copies taken from the spec, so
// later changes to the spec do not show.
class OrderObject final : public mt5api::IMTOrder {
 public:
  struct Data {
    uint64_t order = 0, position_id = 0, volume_ext = 0;
  };
  OrderObject() = default;
  explicit OrderObject(const OrderSpec& spec) { data_ = {spec.order, spec.position_id, spec.volume_ext}; }
  OXEL_STANDIN_BASICS(OrderObject, IMTOrder)
  OXEL_STANDIN_VALUE(Order, uint64_t, order)
  OXEL_STANDIN_VALUE(PositionID, uint64_t, position_id)
  OXEL_STANDIN_VALUE(VolumeExt, uint64_t, volume_ext)

 private:
  Data data_;
};

// The position counterpart of OrderObject. Volume and action are separate fields, so the volume,
// being unsigned, carries no direction by itself.
class PositionObject final : public mt5api::IMTPosition {
 public:
  struct Data {
    uint64_t position = 0, volume_ext = 0;
    uint32_t action = 0;
  };
  PositionObject() = default;
  explicit PositionObject(const PositionSpec& spec) { data_ = {spec.position, spec.volume_ext, spec.action}; }
  OXEL_STANDIN_BASICS(PositionObject, IMTPosition)
  OXEL_STANDIN_VALUE(Position, uint64_t, position)
  OXEL_STANDIN_VALUE(VolumeExt, uint64_t, volume_ext)
  OXEL_STANDIN_VALUE(Action, uint32_t, action)

 private:
  Data data_;
};

// The answer to a request. It starts with zeros, is filled through the setters and is read out by
// ToRecord; nothing here notes which fields were set, so an untouched price and a price set to 0
// look alike.
class Confirm final : public mt5api::IMTConfirm {
 public:
  struct Data {
    uint32_t id = 0, retcode = 0;
    double price = 0, price_gateway = 0;
    uint64_t volume_ext = 0;
  };
  ConfirmRecord ToRecord() const {
    // Filled by position, so this list must keep the field order of ConfirmRecord. The two prices
    // are neighbours of one type, and the compiler would not notice if they changed places.
    return {data_.id, data_.retcode, data_.price, data_.price_gateway, data_.volume_ext};
  }
  OXEL_STANDIN_BASICS(Confirm, IMTConfirm)
  OXEL_STANDIN_VALUE(ID, uint32_t, id)
  OXEL_STANDIN_VALUE(Retcode, uint32_t, retcode)
  OXEL_STANDIN_VALUE(Price, double, price)
  OXEL_STANDIN_VALUE(PriceGateway, double, price_gateway)
  OXEL_STANDIN_VALUE(VolumeExt, uint64_t, volume_ext)

 private:
  Data data_;
};

// A reported execution, collected field by field and then taken down as a record. Clear makes one
// object usable for the next report and keeps the room of its API data list.
class Execution final : public mt5api::IMTExecution {
 public:
  struct Data {
    uint32_t action = 0;
    uint64_t login = 0;
    TextField symbol;
    uint64_t order = 0;
    double order_price = 0;
    uint32_t deal_action = 0;
    double deal_price = 0, price_gateway = 0;
    uint32_t order_activation_mode = 0;
    int64_t datetime_msc = 0;
    uint64_t order_volume_ext = 0, deal_volume_ext = 0, deal_volume_remaind_ext = 0;
    TextField external_account, deal_external_id, order_external_id;
    ApiDataStore api_data;
  };
  // Takes a snapshot that owns its texts and values, so the object may be cleared, refilled or
  // released afterwards without changing the record. Texts that were not set become nullopt, which
  // keeps them apart from texts set to empty.
  ExecutionRecord ToRecord() const {
    // The order must match the fields of ExecutionRecord one by one. A new field needs a place in
    // Data, a generated accessor and an entry here at the matching position.
    return {data_.action, data_.login, data_.symbol.ToText(), data_.order, data_.order_price, data_.deal_action,
            data_.deal_price, data_.price_gateway, data_.order_activation_mode, data_.datetime_msc,
            data_.order_volume_ext, data_.deal_volume_ext, data_.deal_volume_remaind_ext,
            data_.external_account.ToText(), data_.deal_external_id.ToText(), data_.order_external_id.ToText(),
            data_.api_data.ToList()};
  }
  OXEL_STANDIN_BASICS(Execution, IMTExecution)
  OXEL_STANDIN_API_DATA
  OXEL_STANDIN_VALUE(Action, uint32_t, action)
  OXEL_STANDIN_VALUE(Login, uint64_t, login)
  OXEL_STANDIN_TEXT(Symbol, symbol)
  OXEL_STANDIN_VALUE(Order, uint64_t, order)
  OXEL_STANDIN_VALUE(OrderPrice, double, order_price)
  OXEL_STANDIN_VALUE(DealAction, uint32_t, deal_action)
  OXEL_STANDIN_VALUE(DealPrice, double, deal_price)
  OXEL_STANDIN_VALUE(PriceGateway, double, price_gateway)
  OXEL_STANDIN_VALUE(OrderActivationMode, uint32_t, order_activation_mode)
  OXEL_STANDIN_VALUE(DatetimeMsc, int64_t, datetime_msc)
  OXEL_STANDIN_VALUE(OrderVolumeExt, uint64_t, order_volume_ext)
  OXEL_STANDIN_VALUE(DealVolumeExt, uint64_t, deal_volume_ext)
  OXEL_STANDIN_VALUE(DealVolumeRemaindExt, uint64_t, deal_volume_remaind_ext)
  OXEL_STANDIN_TEXT(ExternalAccount, external_account)
  OXEL_STANDIN_TEXT(DealExternalID, deal_external_id)
  OXEL_STANDIN_TEXT(OrderExternalID, order_external_id)

 private:
  Data data_;
};

}  // namespace oxel::mt5server
