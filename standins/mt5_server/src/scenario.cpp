// Scenarios of the stand-in as JSON. Unknown keys and values of the wrong type are refused with the
// path of the offending value, so a typo in a scenario file does not pass unnoticed.

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <limits>
#include <set>
#include <string>

#include "oxel/mt5_server/control.h"
#include "oxel/platform/utf.h"

namespace oxel::mt5server {
namespace {

using Value = rapidjson::Value;

// Walks a parsed JSON tree and fills the scenario specs field by field. The methods return true to
// go on and false after a failure recorded through Fail, so calls chain with && or || and stop at
// the first problem. An absent optional key leaves the target's default in place. Object readers
// run Keys before looking up any member, because RapidJSON's member lookup requires an object.
// Only the form of the JSON is checked: whether a step names a symbol or group defined elsewhere
// in the scenario is not.
class Reader {
 public:
  explicit Reader(std::string& error) : error_(error) {}

  // Always returns false, so a caller can record the error and leave in one statement. The result
  // reads like "scenario.symbols[0].name: a string or null is expected".
  bool Fail(const std::string& path, const std::string& what) {
    // The first message wins: a later call cannot replace the more precise path recorded deeper in
    // the tree. This relies on the string being empty when reading begins, which ParseScenario
    // ensures.
    if (error_.empty()) error_ = path + ": " + what;
    return false;
  }

  // Refuses keys of `object` outside `known`.
  bool Keys(const Value& object, const std::string& path, std::initializer_list<const char*> known) {
    // This check also guards what follows: once Keys has returned true, callers may use FindMember
    // and HasMember on the value.
    if (!object.IsObject()) return Fail(path, "an object is expected");
    // Copied into strings so that the lookup compares characters; a set of const char* would
    // compare pointers.
    const std::set<std::string> allowed(known.begin(), known.end());
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
      // The path is that of the enclosing object and the key stands in the message, as in
      // "scenario.users[0]: unknown key 'logn'".
      if (!allowed.count(it->name.GetString())) return Fail(path, std::string("unknown key '") + it->name.GetString() + "'");
    }
    return true;
  }

  // Tells three cases apart: an absent key leaves `out` as it was, null empties it, and a string,
  // even "", sets it. The object must already have passed Keys.
  bool GetText(const Value& object, const char* key, const std::string& path, Text& out) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    if (it->value.IsNull()) {
      out.reset();
      return true;
    }
    if (!it->value.IsString()) return Fail(path + "." + key, "a string or null is expected");
    out = platform::Utf8ToUtf16({it->value.GetString(), it->value.GetStringLength()});
    return true;
  }

  // Reads an optional number. The type of the target field picks the accepted form and range in
  // Number, so changing a field's type in a spec also changes what scenarios may contain.
  template <typename T>
  bool GetNumber(const Value& object, const char* key, const std::string& path, T& out) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    return Number(it->value, path + "." + key, out);
  }

  // Converts without silent narrowing or rounding to an integer. Signed and unsigned targets have
  // separate branches so that the range comparisons never mix signedness, where a negative value
  // could turn into a huge positive one.
  template <typename T>
  bool Number(const Value& value, const std::string& path, T& out) {
    if constexpr (std::is_same_v<T, double>) {
      // Integers are numbers too, so a contract size may be written as 100000 without a decimal
      // point.
      if (!value.IsNumber()) return Fail(path, "a number is expected");
      out = value.GetDouble();
    } else if constexpr (std::is_signed_v<T>) {
      // Judged by how RapidJSON stored the number: 1.0 is a double and is refused, as is anything
      // above 9223372036854775807.
      if (!value.IsInt64()) return Fail(path, "an integer is expected");
      const int64_t v = value.GetInt64();
      // For a 32-bit target 2147483647 passes and 2147483648 is refused, where the cast alone
      // would have changed the value.
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) return Fail(path, "out of range");
      out = static_cast<T>(v);
    } else {
      // Negative numbers and fractions fail here, before the upper bound is looked at.
      if (!value.IsUint64()) return Fail(path, "an unsigned integer is expected");
      const uint64_t v = value.GetUint64();
      if (v > std::numeric_limits<T>::max()) return Fail(path, "out of range");
      out = static_cast<T>(v);
    }
    return true;
  }

  bool GetBool(const Value& object, const char* key, const std::string& path, bool& out) {
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    // Only the JSON literals count; 0, 1 and "true" are refused.
    if (!it->value.IsBool()) return Fail(path + "." + key, "true or false is expected");
    out = it->value.GetBool();
    return true;
  }

  // Calls `each` for every element of the array under `key` (absent: none).
  template <typename Each>
  bool Array(const Value& object, const char* key, const std::string& path, Each each) {
    // `each` receives the element and its ready-made path, such as "scenario.steps[2]", and must
    // return false only after recording an error. The first false ends the loop. An empty array
    // succeeds without a call, the same as an absent key.
    const auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return true;
    if (!it->value.IsArray()) return Fail(path + "." + key, "an array is expected");
    for (rapidjson::SizeType i = 0; i < it->value.Size(); ++i) {
      if (!each(it->value[i], path + "." + key + "[" + std::to_string(i) + "]")) return false;
    }
    return true;
  }

  // The counterpart of GetText for a value already in hand, such as an array element, where there
  // is no key to be absent. Null yields an empty Text, so a list can hold entries without a value.
  bool TextValue(const Value& value, const std::string& path, Text& out) {
    if (value.IsNull()) {
      out.reset();
      return true;
    }
    if (!value.IsString()) return Fail(path, "a string or null is expected");
    out = platform::Utf8ToUtf16({value.GetString(), value.GetStringLength()});
    return true;
  }

  // Elements are appended to the lists before they are read, here and in the other readers. After
  // a failure `out` therefore holds a half-filled entry, which is harmless because ParseScenario
  // drops the whole result.
  bool Gateway(const Value& v, const std::string& path, GatewayConfigSpec& out) {
    if (!Keys(v, path, {"name", "server", "login", "password", "symbols", "groups", "translations", "parameters"})) {
      return false;
    }
    return GetText(v, "name", path, out.name) && GetText(v, "server", path, out.server) &&
           GetText(v, "login", path, out.login) && GetText(v, "password", path, out.password) &&
           Array(v, "symbols", path, [&](const Value& e, const std::string& p) {
             return TextValue(e, p, out.symbols.emplace_back());
           }) &&
           Array(v, "groups", path, [&](const Value& e, const std::string& p) {
             return TextValue(e, p, out.groups.emplace_back());
           }) &&
           Array(v, "translations", path, [&](const Value& e, const std::string& p) {
             TranslateSpec& t = out.translations.emplace_back();
             return Keys(e, p, {"symbol", "source"}) && GetText(e, "symbol", p, t.symbol) &&
                    GetText(e, "source", p, t.source);
           }) &&
           Array(v, "parameters", path, [&](const Value& e, const std::string& p) { return Param(e, p, out); });
  }

  // `type` decides which member receives `value`, so it has to be read first, whatever the order
  // of the keys in the JSON. Without `type` the default of ParamSpec decides.
  bool Param(const Value& v, const std::string& path, GatewayConfigSpec& out) {
    ParamSpec& param = out.params.emplace_back();
    if (!Keys(v, path, {"name", "type", "value"}) || !GetText(v, "name", path, param.name) ||
        !GetNumber(v, "type", path, param.type)) {
      return false;
    }
    const auto it = v.FindMember("value");
    // A parameter without a value is accepted and keeps the defaults of ParamSpec.
    if (it == v.MemberEnd()) return true;
    if (param.type == mt5api::kParamInt) return Number(it->value, path + ".value", param.int_value);
    if (param.type == mt5api::kParamFloat) return Number(it->value, path + ".value", param.float_value);
    // Types other than the two above land here, so their value must be a string or null. The
    // "2943" of the default scenario is quoted for that reason: a bare 2943 would be refused with
    // "a string or null is expected".
    return TextValue(it->value, path + ".value", param.text_value);
  }

  bool Symbol(const Value& v, const std::string& path, SymbolSpec& out) {
    if (!Keys(v, path, {"name", "path", "source", "currency_base", "currency_profit", "currency_margin", "digits",
                        "point", "calc_mode", "fill_flags", "expiration_flags", "contract_size", "stops_level",
                        "freeze_level", "volume_step_ext", "sessions"})) {
      return false;
    }
    // Without sessions a symbol trades all day, every day.
    for (auto& day : out.sessions) day = {SessionSpec{0, 1440}};
    // The key's presence alone drops the all-day default, so days the array does not reach have no
    // sessions. "sessions": [] leaves the symbol closed all week, and [[{"open": 0, "close":
    // 1440}]] opens only the first day.
    if (v.HasMember("sessions")) {
      for (auto& day : out.sessions) day.clear();
    }
    // Counts the days consumed, since Array hands its callback a path but no index. It is captured
    // by reference and must outlive the calls.
    size_t day = 0;
    return GetText(v, "name", path, out.name) && GetText(v, "path", path, out.path) &&
           GetText(v, "source", path, out.source) && GetText(v, "currency_base", path, out.currency_base) &&
           GetText(v, "currency_profit", path, out.currency_profit) &&
           GetText(v, "currency_margin", path, out.currency_margin) && GetNumber(v, "digits", path, out.digits) &&
           GetNumber(v, "point", path, out.point) && GetNumber(v, "calc_mode", path, out.calc_mode) &&
           GetNumber(v, "fill_flags", path, out.fill_flags) &&
           GetNumber(v, "expiration_flags", path, out.expiration_flags) &&
           GetNumber(v, "contract_size", path, out.contract_size) &&
           GetNumber(v, "stops_level", path, out.stops_level) &&
           GetNumber(v, "freeze_level", path, out.freeze_level) &&
           GetNumber(v, "volume_step_ext", path, out.volume_step_ext) &&
           Array(v, "sessions", path, [&](const Value& sessions, const std::string& p) {
             // Tested before the index is used, because the days sit in a container that is not
             // grown here. An eighth entry is refused at "sessions[7]".
             if (day >= out.sessions.size()) return Fail(p, "at most 7 days");
             auto& list = out.sessions[day++];
             if (!sessions.IsArray()) return Fail(p, "an array is expected");
             // Array looks its list up by key, and a day is a nameless element of the outer list,
             // so the loop and the path are written out here. The second session of the first day
             // reports as "sessions[0][1]".
             for (rapidjson::SizeType i = 0; i < sessions.Size(); ++i) {
               const std::string sp = p + "[" + std::to_string(i) + "]";
               SessionSpec& s = list.emplace_back();
               if (!Keys(sessions[i], sp, {"open", "close"}) || !GetNumber(sessions[i], "open", sp, s.open) ||
                   !GetNumber(sessions[i], "close", sp, s.close)) {
                 return false;
               }
             }
             return true;
           });
  }

  // Each entry of `symbols` is an object of overrides for one path. The value fields and their
  // `_default` companions are read independently: giving one neither requires nor sets the other.
  bool Group(const Value& v, const std::string& path, GroupSpec& out) {
    return Keys(v, path, {"name", "currency", "symbols"}) && GetText(v, "name", path, out.name) &&
           GetText(v, "currency", path, out.currency) &&
           Array(v, "symbols", path, [&](const Value& e, const std::string& p) {
             GroupSymbolSpec& s = out.symbols.emplace_back();
             return Keys(e, p, {"path", "fill_flags", "fill_flags_default", "spread_diff", "spread_diff_default",
                                "volume_step_ext", "volume_step_ext_default"}) &&
                    GetText(e, "path", p, s.path) && GetNumber(e, "fill_flags", p, s.fill_flags) &&
                    GetNumber(e, "fill_flags_default", p, s.fill_flags_default) &&
                    GetNumber(e, "spread_diff", p, s.spread_diff) &&
                    GetNumber(e, "spread_diff_default", p, s.spread_diff_default) &&
                    GetNumber(e, "volume_step_ext", p, s.volume_step_ext) &&
                    GetNumber(e, "volume_step_ext_default", p, s.volume_step_ext_default);
           });
  }

  bool User(const Value& v, const std::string& path, UserSpec& out) {
    return Keys(v, path, {"login", "group", "color"}) && GetNumber(v, "login", path, out.login) &&
           GetText(v, "group", path, out.group) && GetNumber(v, "color", path, out.color);
  }

  // Spreads one flat JSON object over DealerRequest: `retcode` goes to the outer struct, most
  // other fields to its `request`, and the nested `order` and `position` objects to members of
  // their own.
  bool Request(const Value& v, const std::string& path, DealerRequest& out) {
    if (!Keys(v, path, {"retcode", "order", "position", "id", "action", "login", "dealer", "group", "symbol",
                        "symbol_alias", "order_ticket", "type", "type_fill", "type_time", "time_expiration",
                        "volume_ext", "price_order", "price_trigger", "price_sl", "price_tp", "price_bid",
                        "price_ask", "position_ticket", "position_by", "flags", "external_account",
                        "order_external_id", "position_external_id", "ip", "api_data"})) {
      return false;
    }
    // The keys `order` and `position` name nested objects, so the ticket numbers that fill r.order
    // and r.position are called `order_ticket` and `position_ticket`. Neither is copied into the
    // nested objects; a scenario that needs the number in both places states it twice, as the
    // default one does with 1001.
    RequestSpec& r = out.request;
    if (!GetNumber(v, "retcode", path, out.retcode) || !GetNumber(v, "id", path, r.id) ||
        !GetNumber(v, "action", path, r.action) || !GetNumber(v, "login", path, r.login) ||
        !GetNumber(v, "dealer", path, r.dealer) || !GetText(v, "group", path, r.group) ||
        !GetText(v, "symbol", path, r.symbol) || !GetText(v, "symbol_alias", path, r.symbol_alias) ||
        !GetNumber(v, "order_ticket", path, r.order) || !GetNumber(v, "type", path, r.type) ||
        !GetNumber(v, "type_fill", path, r.type_fill) || !GetNumber(v, "type_time", path, r.type_time) ||
        !GetNumber(v, "time_expiration", path, r.time_expiration) ||
        !GetNumber(v, "volume_ext", path, r.volume_ext) || !GetNumber(v, "price_order", path, r.price_order) ||
        !GetNumber(v, "price_trigger", path, r.price_trigger) || !GetNumber(v, "price_sl", path, r.price_sl) ||
        !GetNumber(v, "price_tp", path, r.price_tp) || !GetNumber(v, "price_bid", path, r.price_bid) ||
        !GetNumber(v, "price_ask", path, r.price_ask) || !GetNumber(v, "position_ticket", path, r.position) ||
        !GetNumber(v, "position_by", path, r.position_by) || !GetNumber(v, "flags", path, r.flags) ||
        !GetText(v, "external_account", path, r.external_account) ||
        !GetText(v, "order_external_id", path, r.order_external_id) ||
        !GetText(v, "position_external_id", path, r.position_external_id) || !GetText(v, "ip", path, r.ip)) {
      return false;
    }
    if (const auto it = v.FindMember("order"); it != v.MemberEnd()) {
      const std::string p = path + ".order";
      // Created only when the key is present, so a request without an order stays distinguishable
      // from one with "order": {}, which holds an OrderSpec of defaults. An explicit null does not
      // mean absent here: Keys refuses it.
      OrderSpec& o = out.order.emplace();
      if (!Keys(it->value, p, {"order", "position_id", "volume_ext"}) || !GetNumber(it->value, "order", p, o.order) ||
          !GetNumber(it->value, "position_id", p, o.position_id) ||
          !GetNumber(it->value, "volume_ext", p, o.volume_ext)) {
        return false;
      }
    }
    if (const auto it = v.FindMember("position"); it != v.MemberEnd()) {
      const std::string p = path + ".position";
      // Follows the same rule as `order`: present means created, even if empty.
      PositionSpec& o = out.position.emplace();
      if (!Keys(it->value, p, {"position", "volume_ext", "action"}) ||
          !GetNumber(it->value, "position", p, o.position) || !GetNumber(it->value, "volume_ext", p, o.volume_ext) ||
          !GetNumber(it->value, "action", p, o.action)) {
        return false;
      }
    }
    // The key chooses the type stored in `value`, which the digits alone could not: {"int": 5} and
    // {"uint": 5} differ only in that. If several are given, the first in the order int, uint,
    // double is used.
    return Array(v, "api_data", path, [&](const Value& e, const std::string& p) {
      ApiDataValue& a = r.api_data.emplace_back();
      if (!Keys(e, p, {"app_id", "id", "int", "uint", "double"}) || !GetNumber(e, "app_id", p, a.app_id) ||
          !GetNumber(e, "id", p, a.id)) {
        return false;
      }
      if (e.HasMember("int")) {
        // The local has the exact type to be stored, so the assignment below carries that type and
        // Number applies the matching range.
        int64_t x = 0;
        if (!GetNumber(e, "int", p, x)) return false;
        a.value = x;
      } else if (e.HasMember("uint")) {
        uint64_t x = 0;
        if (!GetNumber(e, "uint", p, x)) return false;
        a.value = x;
      } else if (e.HasMember("double")) {
        // A whole number is accepted here as well: {"double": 5} stores 5.0.
        double x = 0;
        if (!GetNumber(e, "double", p, x)) return false;
        a.value = x;
      } else {
        return Fail(p, "one of 'int', 'uint' or 'double' is expected");
      }
      return true;
    });
  }

  // A step has one of two forms: a bare string for the four kinds without an argument, or an
  // object whose single key is the step's name and whose value is its argument. The forms are not
  // interchangeable: a bare "wait_quotes" and {"start": {}} both end as unknown steps. Besides
  // `kind`, only the fields that kind reads are filled.
  bool Step(const Value& v, const std::string& path, mt5server::Step& out) {
    using Kind = Step::Kind;
    if (v.IsString()) {
      const std::string name = v.GetString();
      if (name == "config") out.kind = Kind::kConfig;
      else if (name == "start") out.kind = Kind::kStart;
      else if (name == "stop") out.kind = Kind::kStop;
      else if (name == "shutdown") out.kind = Kind::kShutdown;
      else return Fail(path, "unknown step '" + name + "'");
      return true;
    }
    // The exact count makes MemberBegin below valid and unambiguous: {} has nothing to read, and
    // two steps in one object are refused rather than one being ignored.
    if (!v.IsObject() || v.MemberCount() != 1) return Fail(path, "a step name or an object of one step is expected");
    const std::string name = v.MemberBegin()->name.GetString();
    const Value& arg = v.MemberBegin()->value;
    // Errors in the argument carry the step's name, as in "scenario.steps[2].wait_quotes.quotes".
    const std::string p = path + "." + name;
    Text text;
    if (name == "dealer_request") {
      out.kind = Kind::kDealerRequest;
      return Request(arg, p, out.dealer_request);
    }
    if (name == "symbol_add" || name == "symbol_update") {
      out.kind = name == "symbol_add" ? Kind::kSymbolAdd : Kind::kSymbolUpdate;
      return Symbol(arg, p, out.symbol);
    }
    if (name == "group_add" || name == "group_update") {
      out.kind = name == "group_add" ? Kind::kGroupAdd : Kind::kGroupUpdate;
      return Group(arg, p, out.group);
    }
    if (name == "user_add" || name == "user_update") {
      out.kind = name == "user_add" ? Kind::kUserAdd : Kind::kUserUpdate;
      return User(arg, p, out.user);
    }
    if (name == "user_delete") {
      out.kind = Kind::kUserDelete;
      // The argument is the login itself, {"user_delete": 5001}, not an object.
      return Number(arg, p, out.login);
    }
    if (name == "wait_quotes") {
      out.kind = Kind::kWaitQuotes;
      return Keys(arg, p, {"symbols", "quotes", "timeout_ms"}) && GetNumber(arg, "quotes", p, out.quotes) &&
             GetNumber(arg, "timeout_ms", p, out.timeout_ms) &&
             Array(arg, "symbols", p, [&](const Value& e, const std::string& ep) {
               // Unlike the symbol list of the gateway, null is refused here: the list holds plain
               // strings with no way to say "no value".
               if (!e.IsString()) return Fail(ep, "a name is expected");
               out.symbols.push_back(platform::Utf8ToUtf16({e.GetString(), e.GetStringLength()}));
               return true;
             });
    }
    if (name == "wait_answer") {
      out.kind = Kind::kWaitAnswer;
      if (!Keys(arg, p, {"id", "timeout_ms"})) return false;
      // Required, unlike the timeout: with the key left out, the step would silently wait for
      // whatever id the default of Step holds.
      if (!arg.HasMember("id")) return Fail(p, "'id' is expected");
      return GetNumber(arg, "id", p, out.request_id) && GetNumber(arg, "timeout_ms", p, out.timeout_ms);
    }
    if (name == "wait_journal") {
      out.kind = Kind::kWaitJournal;
      if (!Keys(arg, p, {"text", "timeout_ms"})) return false;
      const auto text = arg.FindMember("text");
      if (text == arg.MemberEnd()) return Fail(p, "'text' is expected");
      if (!text->value.IsString()) return Fail(p + ".text", "a string is expected");
      out.name = platform::Utf8ToUtf16({text->value.GetString(), text->value.GetStringLength()});
      return GetNumber(arg, "timeout_ms", p, out.timeout_ms);
    }
    if (name == "disconnect") {
      out.kind = Kind::kDisconnect;
      // Read into a Text first because `name` is a plain string. An absent address and a null one
      // both become the empty string.
      Text address;
      if (!Keys(arg, p, {"address", "kind", "login"}) || !GetText(arg, "address", p, address) ||
          !GetNumber(arg, "kind", p, out.server_kind) || !GetNumber(arg, "login", p, out.login)) {
        return false;
      }
      out.name = address.value_or(u"");
      return true;
    }
    // The remaining kinds share one argument form, a plain name. The name of the step is settled
    // before the argument's type, so a misspelt step is reported as unknown whatever its argument
    // is.
    if (name == "symbol_delete") out.kind = Kind::kSymbolDelete;
    else if (name == "group_delete") out.kind = Kind::kGroupDelete;
    else if (name == "server_symbol_add") out.kind = Kind::kServerSymbolAdd;
    else if (name == "server_symbol_delete") out.kind = Kind::kServerSymbolDelete;
    else return Fail(path, "unknown step '" + name + "'");
    if (!arg.IsString()) return Fail(p, "a name is expected");
    out.name = platform::Utf8ToUtf16({arg.GetString(), arg.GetStringLength()});
    return true;
  }

 private:
  // Owned by the caller and must outlive the reader; ParseScenario passes its own output
  // parameter.
  std::string& error_;
};

// The demo's flow. The symbols trade all day; the user's group allows every fill type. The orders
// wait for ten quotes of each symbol: a few seconds of a feed that changes its prices every few
// hundred milliseconds, so that the quotes are seen to move. The limit order is a buy well below the
// market, so that it rests until it is deleted.
constexpr std::string_view kDefaultScenario = R"({
  "echo_journal": true,
  "gateway": {
    "name": "oxel-demo",
    "server": "127.0.0.1:8443",
    "login": "1001",
    "password": "demo-token",
    "symbols": ["EURUSD", "GBPUSD", "XAUUSD"],
    "groups": ["demo\\*"],
    "translations": [{"symbol": "EURUSD.a", "source": "EURUSD"}],
    "parameters": [{"name": "Mt5GatewayAppId", "type": 0, "value": "2943"}]
  },
  "symbols": [
    {"name": "EURUSD", "path": "Forex\\EURUSD", "currency_base": "EUR", "currency_profit": "USD",
     "currency_margin": "EUR", "digits": 5, "point": 0.00001, "contract_size": 100000},
    {"name": "EURUSD.a", "path": "Forex\\EURUSD.a", "currency_base": "EUR", "currency_profit": "USD",
     "currency_margin": "EUR", "digits": 5, "point": 0.00001, "contract_size": 100000},
    {"name": "GBPUSD", "path": "Forex\\GBPUSD", "currency_base": "GBP", "currency_profit": "USD",
     "currency_margin": "GBP", "digits": 5, "point": 0.00001, "contract_size": 100000},
    {"name": "XAUUSD", "path": "Metals\\XAUUSD", "currency_base": "XAU", "currency_profit": "USD",
     "currency_margin": "USD", "digits": 2, "point": 0.01, "calc_mode": 2, "contract_size": 100}
  ],
  "groups": [
    {"name": "demo\\usd", "currency": "USD",
     "symbols": [{"path": "*", "fill_flags": 3, "fill_flags_default": 3}]}
  ],
  "users": [{"login": 5001, "group": "demo\\usd"}],
  "steps": [
    "config",
    "start",
    {"wait_quotes": {"symbols": ["EURUSD", "GBPUSD", "XAUUSD"], "quotes": 10, "timeout_ms": 15000}},
    {"dealer_request": {"id": 1, "action": 3, "login": 5001, "group": "demo\\usd", "symbol": "EURUSD",
                        "type": 0, "type_fill": 1, "volume_ext": 100000000, "price_bid": 1.1, "price_ask": 1.10002,
                        "order_ticket": 1001, "order": {"order": 1001, "volume_ext": 100000000}}},
    {"wait_answer": {"id": 1, "timeout_ms": 6000}},
    {"dealer_request": {"id": 2, "action": 5, "login": 5001, "group": "demo\\usd", "symbol": "EURUSD",
                        "type": 2, "type_fill": 0, "type_time": 0, "volume_ext": 100000000, "price_order": 1.09,
                        "order_ticket": 1002, "order": {"order": 1002, "volume_ext": 100000000}}},
    {"wait_answer": {"id": 2, "timeout_ms": 6000}},
    {"dealer_request": {"id": 3, "action": 8, "login": 5001, "group": "demo\\usd", "symbol": "EURUSD",
                        "type": 2, "type_fill": 0, "type_time": 0, "volume_ext": 100000000, "price_order": 1.09,
                        "order_ticket": 1002, "order": {"order": 1002, "volume_ext": 100000000}}},
    {"wait_answer": {"id": 3, "timeout_ms": 6000}},
    "stop",
    "shutdown"
  ]
})";

}  // namespace

// All or nothing: `scenario` is replaced only when the whole text has been accepted, and keeps its
// former content otherwise. On success `error` is empty; on failure it holds either the offset of
// a syntax error or the path of a refused value.
bool ParseScenario(std::string_view json, Scenario& scenario, std::string& error) {
  error.clear();
  rapidjson::Document document;
  // The length is passed because a string_view need not end in a NUL.
  document.Parse(json.data(), json.size());
  // Has to come before any reading: after a syntax error there is no usable tree to walk.
  if (document.HasParseError()) {
    error = std::string("offset ") + std::to_string(document.GetErrorOffset()) + ": " +
            rapidjson::GetParseError_En(document.GetParseError());
    return false;
  }
  Reader reader(error);
  // Collects the values apart from the caller's object, so an error in the last step cannot leave
  // a half-read scenario behind.
  Scenario result;
  const std::string root = "scenario";
  // Evaluated left to right, and Keys must stay first, since the HasMember after it needs an
  // object: a root such as [] stops there. With several mistakes in one text, this order, not that
  // of the text, decides which is reported. Every section is optional, so {} yields a default
  // Scenario.
  const bool ok =
      reader.Keys(document, root, {"gateway", "symbols", "groups", "users", "steps", "echo_journal"}) &&
      (!document.HasMember("gateway") || reader.Gateway(document["gateway"], root + ".gateway", result.gateway)) &&
      reader.Array(document, "symbols", root, [&](const Value& v, const std::string& p) {
        return reader.Symbol(v, p, result.symbols.emplace_back());
      }) &&
      reader.Array(document, "groups", root, [&](const Value& v, const std::string& p) {
        return reader.Group(v, p, result.groups.emplace_back());
      }) &&
      reader.Array(document, "users", root, [&](const Value& v, const std::string& p) {
        return reader.User(v, p, result.users.emplace_back());
      }) &&
      reader.Array(document, "steps", root, [&](const Value& v, const std::string& p) {
        return reader.Step(v, p, result.steps.emplace_back());
      }) &&
      reader.GetBool(document, "echo_journal", root, result.echo_journal);
  if (!ok) return false;
  scenario = std::move(result);
  return true;
}

std::string_view DefaultScenarioJson() { return kDefaultScenario; }

// Goes through the same parser as a scenario from outside, so the built-in one obeys the same key
// and type rules. Each call parses anew and returns an independent object the caller may change.
Scenario DefaultScenario() {
  Scenario scenario;
  std::string error;
  ParseScenario(kDefaultScenario, scenario, error);  // pinned by a test: it always parses
  return scenario;
}

}  // namespace oxel::mt5server
