/*
 * Sets one named parameter on a price stream or an order parameter collection, or puts it back
 * when it is removed. A single table holds, for each key, the check on the value, the function
 * that applies it, the function that restores the default, and the rule for a symbol's removal;
 * the public functions find the row by name and scope and act on it. Values are checked before
 * they reach a setter, and a refused value is normally logged and leaves the setting as it was.
 * Removing a symbol's value may fall back to the global value passed in, while removing a global
 * value goes straight to the default. Nothing is remembered here between calls, so the caller has
 * to supply the current global value on removal.
 */
#include "oxel/publish_port/engine_parameter_keys.h"

#include <cstdint>
#include <string_view>

#include "oxel/core/logger.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"

namespace oxel::metatrader {

namespace {

// Bundles the two destinations so that every row can share one function signature, although a
// given row writes to only one of them. It holds references and is built on the stack for one
// call, so it must not outlive the objects passed in.
struct Target {
  IPriceStream& stream;
  IOrderParameterCollection& parameters;
};

// What a key accepts, added or as a symbol's fallback; each kind has its one failed-check text.
enum class Accept {
  kInt32,        // a signed 32-bit integer
  // The setters behind this kind take int32_t, so the bits are reinterpreted after the check:
  // 4294967295 arrives as -1, the same number MaxSpread is restored to.
  kUInt32,       // 0 to 4294967295
  kNonNegative,  // an integer of at least 0
  kPositive,     // an integer above 0
  // Passes the same values as kPositive; it is a separate kind only because its refusal is logged
  // with a different text.
  kPoolId,       // an integer above 0 (0 names no pool)
  kPercentage,   // a double of at least 0
  kBoolean,
  kText,
  // Has no condition text in RefusalCondition; ApplyEngineParameter logs a fixed line for it
  // instead.
  kTextOrBoolean,  // a best-execution table, or a boolean for every entry
  // The check here only demands that a value exists. The setter's bool result decides the rest,
  // which is why these rows carry a failure line.
  kAny,            // handed to a setter that judges it
};

// How a symbol's removal uses the global value of the key.
enum class Fallback {
  kConsulted,     // an accepted global value, else the default ("invalid value" when one was refused)
  // Symbol-only keys use this, since FindKey gives them no global form and there is no global
  // value to fall back to.
  kNotConsulted,  // the default, whatever the global value
  // Applies to a symbol's removal only; removing the global value still runs the row's restore
  // function.
  kNoDefault,     // an accepted global value, else a failed check and no change
  // Unlike kConsulted, this logs the error even when there is no global value at all.
  kTextElseEmpty, // a text global value, else "invalid value" and the empty text
};

using Apply = bool (*)(Target&, const ecn::ParameterValue&);
using Restore = void (*)(Target&);

// One row of the table. The rows are filled by position, so the order of these fields must match
// the order in kKeys.
struct Key {
  const char* name;
  Accept accept;
  // When true, the key is unknown in global scope: it is neither recognised, applied nor removed
  // there.
  bool symbol_only;
  Fallback fallback;
  // Expects a value that Accepts has already passed for this row's kind, because it reads the
  // value without testing its type or range. Returns false only when the setter itself turns the
  // value down.
  Apply apply;
  // Sets the default by calling the setter with a fixed value or by calling a clearing method. It
  // serves global removals and those symbol removals that find no usable global value.
  Restore restore;
  // Null in rows whose apply function always returns true, as there is no refusal to report.
  const char* failure;  // the line of a setter that refuses the value (kAny keys)
};

// The narrowing loses nothing only because the rows that call this use kInt32, which has already
// limited the value to the 32-bit range.
int32_t Int32(const ecn::ParameterValue& v) { return static_cast<int32_t>(v.AsInteger()); }

// The accept kind and the accessor used in the apply function must agree: a row that reads
// AsBoolean needs kBoolean, for instance. Names must be unique because the search stops at the
// first match. Markup goes through the same two setters as BidMarkup and AskMarkup, so applying or
// restoring it also sets the sides those keys set. The lambdas capture nothing, which lets them
// convert to plain function pointers and keeps the table constexpr.
constexpr Key kKeys[] = {
    {"Markup", Accept::kInt32, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetBidMarkup(Int32(v)); t.stream.SetAskMarkup(Int32(v)); return true; },
     [](Target& t) { t.stream.SetBidMarkup(0); t.stream.SetAskMarkup(0); }, nullptr},
    {"BidMarkup", Accept::kInt32, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetBidMarkup(Int32(v)); return true; },
     [](Target& t) { t.stream.SetBidMarkup(0); }, nullptr},
    {"AskMarkup", Accept::kInt32, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetAskMarkup(Int32(v)); return true; },
     [](Target& t) { t.stream.SetAskMarkup(0); }, nullptr},
    {"MinSpread", Accept::kUInt32, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetMinSpread(static_cast<int32_t>(static_cast<uint32_t>(v.AsInteger()))); return true; },
     [](Target& t) { t.stream.SetMinSpread(1); }, nullptr},
    {"MaxSpread", Accept::kUInt32, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetMaxSpread(static_cast<int32_t>(static_cast<uint32_t>(v.AsInteger()))); return true; },
     [](Target& t) { t.stream.SetMaxSpread(-1); }, nullptr},
    {"AutoConfirmDealerRequests", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetAutoConfirmDealerRequests(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetAutoConfirmDealerRequests(true); }, nullptr},
    {"ABookVolumeIncrement", Accept::kNonNegative, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetABookVolumeIncrement(static_cast<uint64_t>(v.AsInteger())); return true; },
     [](Target& t) { t.parameters.SetABookVolumeIncrement(0); }, nullptr},
    {"BestExecution", Accept::kTextOrBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) {
       // A boolean is rewritten in the text form the setter takes: true becomes "true:*" and false
       // becomes "false:*". A text value is passed on as it is, so its content is not judged here.
       t.parameters.SetBestExecution(v.IsString() ? v.AsString() : std::string(v.AsBoolean() ? "true:*" : "false:*"));
       return true;
     },
     [](Target& t) { t.parameters.SetBestExecution(""); }, nullptr},
    {"UseOpeningHedgingMultiplier", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetUseOpeningHedgingMultiplier(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetUseOpeningHedgingMultiplier(false); }, nullptr},
    {"AllowRequestPricePositiveSlippage", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetAllowRequestPricePositiveSlippage(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetAllowRequestPricePositiveSlippage(true); }, nullptr},
    {"ShouldSendLimitOrderToMatchingEngine", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetShouldSendLimitOrderToMatchingEngine(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetShouldSendLimitOrderToMatchingEngine(false); }, nullptr},
    {"PriceBands", Accept::kAny, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { return t.stream.SetPriceBands(v); },
     [](Target& t) { t.stream.ClearPriceBands(); }, "SetPriceBands() failed"},
    {"PriceBandsMarkupMode", Accept::kAny, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { return t.stream.SetPriceBandMarkupMode(v); },
     [](Target& t) { t.stream.SetPriceBandMarkupMode(ecn::ParameterValue(int64_t{0})); }, "SetPriceBandMarkupMode() failed"},
    {"ExecutionPriceBands", Accept::kAny, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { return t.stream.SetExecutionPriceBands(v); },
     [](Target& t) { t.stream.ClearExecutionPriceBands(); }, "SetExecutionPriceBands() failed"},
    {"ExecutionPriceBandsMarkupMode", Accept::kAny, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { return t.stream.SetExecutionPriceBandMarkupMode(v); },
     [](Target& t) { t.stream.SetExecutionPriceBandMarkupMode(ecn::ParameterValue(int64_t{0})); },
     "SetExecutionPriceBandMarkupMode() failed"},
    {"TakeProfitByMarketOrder", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetTakeProfitByMarketOrder(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetTakeProfitByMarketOrder(false); }, nullptr},
    {"StopLossByLimitOrder", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetStopLossByLimitOrder(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetStopLossByLimitOrder(false); }, nullptr},
    {"LimitPendingByMarketOrder", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetLimitPendingByMarketOrder(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetLimitPendingByMarketOrder(false); }, nullptr},
    {"StopPendingByLimitOrder", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetStopPendingByLimitOrder(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetStopPendingByLimitOrder(false); }, nullptr},
    {"TakeProfitFOK", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetTakeProfitFOK(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetTakeProfitFOK(true); }, nullptr},
    {"StopLossFOK", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetStopLossFOK(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetStopLossFOK(true); }, nullptr},
    {"PendingOrderFOK", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetPendingOrderFOK(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetPendingOrderFOK(true); }, nullptr},
    {"StopoutFOK", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetStopoutFOK(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetStopoutFOK(true); }, nullptr},
    {"SpreadBetting", Accept::kText, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.EnableSpreadBetting(v.AsString()); return true; },
     [](Target& t) { t.parameters.DisableSpreadBetting(); }, nullptr},
    {"MappedSymbolSpreadBetting", Accept::kText, true, Fallback::kNotConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.EnableSpreadBettingForMappedSymbols(v.AsString()); return true; },
     [](Target& t) { t.parameters.DisableSpreadBettingForMappedSymbols(); }, nullptr},
    {"MappedSymbolABookVolumeIncrement", Accept::kText, true, Fallback::kNotConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetABookVolumeIncrementForMappedSymbols(v.AsString()); return true; },
     [](Target& t) { t.parameters.ClearABookVolumeIncrementForMappedSymbols(); }, nullptr},
    {"MappedSymbolTotalVolumeIncrement", Accept::kText, true, Fallback::kNotConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetTotalVolumeIncrementForMappedSymbols(v.AsString()); return true; },
     [](Target& t) { t.parameters.ClearTotalVolumeIncrementForMappedSymbols(); }, nullptr},
    {"OrderExpirationMilliseconds", Accept::kPositive, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetOrderExpirationMilliseconds(v.AsInteger()); return true; },
     [](Target& t) { t.parameters.SetOrderExpirationMilliseconds(4000); }, nullptr},
    {"VirtualLiquidityPool", Accept::kPoolId, true, Fallback::kNotConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetVirtualLiquidityPool(static_cast<uint64_t>(v.AsInteger())); return true; },
     [](Target& t) { t.stream.SetVirtualLiquidityPool(0); }, nullptr},
    {"TargetSpreadPct", Accept::kPercentage, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetSpreadPercentage(v.AsDouble()); return true; },
     [](Target& t) { t.stream.ClearSpreadPercentage(); }, nullptr},
    {"ForceTargetSpread", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.stream.SetForcePercentageSpread(v.AsBoolean()); return true; },
     [](Target& t) { t.stream.SetForcePercentageSpread(false); }, nullptr},
    {"DisablePriceBandMarkupForLimitOrders", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetDisablePriceBandMarkupForLimitOrders(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetDisablePriceBandMarkupForLimitOrders(true); }, nullptr},
    {"ConfirmABookLimitOrdersWithRequestedPrice", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetConfirmABookLimitOrdersWithRequestedPrice(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetConfirmABookLimitOrdersWithRequestedPrice(false); }, nullptr},
    {"ConfirmBBookLimitOrdersWithRequestedPrice", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetConfirmBBookLimitOrdersWithRequestedPrice(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetConfirmBBookLimitOrdersWithRequestedPrice(false); }, nullptr},
    {"RandomMarkup", Accept::kText, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetRandomMarkup(v.AsString()); return true; },
     [](Target& t) { t.parameters.SetRandomMarkup(""); }, nullptr},
    {"ApplyMaxSpreadToTrades", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetApplyMaxSpreadToTrades(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetApplyMaxSpreadToTrades(false); }, nullptr},
    {"ApplyTargetSpreadToTrades", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetApplyTargetSpreadToTrades(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetApplyTargetSpreadToTrades(true); }, nullptr},
    {"EnableNegativeSpreadProtection", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetEnableNegativeSpreadProtection(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetEnableNegativeSpreadProtection(false); }, nullptr},
    {"EnableNegativeSpreadMarkup", Accept::kBoolean, false, Fallback::kConsulted,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetEnableNegativeSpreadMarkup(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetEnableNegativeSpreadMarkup(false); }, nullptr},
    {"UseStoredAbookVolume", Accept::kBoolean, false, Fallback::kNoDefault,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetUseStoredAbookVolume(v.AsBoolean()); return true; },
     [](Target& t) { t.parameters.SetUseStoredAbookVolume(false); }, nullptr},
    {"MarkQVTrades", Accept::kText, false, Fallback::kTextElseEmpty,
     [](Target& t, const ecn::ParameterValue& v) { t.parameters.SetMarkQVTrades(v.AsString()); return true; },
     [](Target& t) { t.parameters.SetMarkQVTrades(""); }, nullptr},
};

// Finds the row by exact, case-sensitive name, or returns null. The table has static storage, so
// the returned pointer stays valid.
const Key* FindKey(ParameterScope scope, const std::string& name) {
  for (const Key& key : kKeys) {
    // A symbol-only key asked for in global scope gives null, just like an unknown name, so
    // callers need no separate test. VirtualLiquidityPool, for example, is found for a symbol but
    // not globally.
    if (name == key.name) return key.symbol_only && scope == ParameterScope::kGlobal ? nullptr : &key;
  }
  return nullptr;
}

// Judges type and range without logging or changing anything. Each case tests the type first, so a
// value is only read as the type it reports to be. The range limits are what make the casts in the
// apply functions sound.
bool Accepts(Accept accept, const ecn::ParameterValue& v) {
  switch (accept) {
    case Accept::kInt32:
      return v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX;
    case Accept::kUInt32:
      return v.IsInteger() && v.AsInteger() >= 0 && v.AsInteger() <= int64_t{UINT32_MAX};
    case Accept::kNonNegative:
      return v.IsInteger() && v.AsInteger() >= 0;
    case Accept::kPositive:
    // Zero is refused for both kinds: a pool ID of 0 or an expiration of 0 milliseconds does not
    // pass, while 1 does.
    case Accept::kPoolId:
      return v.IsInteger() && v.AsInteger() > 0;
    case Accept::kPercentage:
      // NaN is refused as well, since comparing it with 0 gives false.
      return v.IsDouble() && v.AsDouble() >= 0;
    case Accept::kBoolean:
      return v.IsBoolean();
    case Accept::kText:
      return v.IsString();
    case Accept::kTextOrBoolean:
      return v.IsString() || v.IsBoolean();
    case Accept::kAny:
      // kUnknown is treated throughout as "no value", so it is the one type refused here.
      return v.GetParameterType() != ecn::ParameterType::kUnknown;
  }
  // Reached only if the argument is not one of the listed enumerators. Leaving out a default case
  // lets compilers warn when a new kind is added but not handled.
  return false;
}

// The failed check of a refused added value, as the condition that refused it.
const char* RefusalCondition(Accept accept) {
  // These strings are log text, not code that runs. They state the opposite of the tests in
  // Accepts, so a changed limit there needs the same change here.
  switch (accept) {
    case Accept::kInt32:
      return "!parameter_value_.IsInteger() || parameter_value_.AsInteger() < INT32_MIN || "
             "parameter_value_.AsInteger() > INT32_MAX";
    case Accept::kUInt32:
      return "!parameter_value_.IsInteger() || parameter_value_.AsInteger() < 0 || "
             "parameter_value_.AsInteger() > UINT32_MAX";
    case Accept::kNonNegative:
      return "!parameter_value_.IsInteger() || parameter_value_.AsInteger() < 0";
    case Accept::kPositive:
      return "!parameter_value_.IsInteger() || parameter_value_.AsInteger() <= 0";
    case Accept::kPoolId:
      return "!parameter_value_.IsInteger() || parameter_value_.AsInteger() < 0 || "
             "parameter_value_.AsInteger() == ecn::kInvalidLiquidityPoolId";
    case Accept::kPercentage:
      return "!parameter_value_.IsDouble() || parameter_value_.AsDouble() < 0";
    case Accept::kBoolean:
      return "!parameter_value_.IsBoolean()";
    case Accept::kText:
      return "!parameter_value_.IsString()";
    case Accept::kTextOrBoolean:
    case Accept::kAny:
      break;
  }
  // Null tells the caller that there is no condition to log: kTextOrBoolean has its own message,
  // and a kAny value of unknown type is dropped without a line.
  return nullptr;
}

// This is a macro so that the file, line and function are taken where it is used. As a function it
// would report its own position instead of ApplyEngineParameter or RemoveEngineParameter.
#define OXEL_LOG_REFUSAL(condition) ::oxel::log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, condition)

// Hands `value` to the key's setter; a setter that refuses it logs its failure line.
void Set(const Key& key, Target& target, const ecn::ParameterValue& value) {
  // The setter runs first and its result decides whether anything is logged. A refusal goes no
  // further than the log: the caller is not told, and restore is not run.
  if (!key.apply(target, value) && key.failure != nullptr) OXEL_LOG_ERROR("%s", key.failure);
}

}  // namespace

// True says only that the name belongs to this table in the given scope; it says nothing about a
// value.
bool IsEngineParameter(ParameterScope scope, const std::string& name) { return FindKey(scope, name) != nullptr; }

// Makes the same check as ApplyEngineParameter but without logging or touching a setter. For a
// kAny key, true means only that a value is there; its setter may still refuse it.
bool AcceptsEngineParameter(ParameterScope scope, const std::string& name, const ecn::ParameterValue& value) {
  const Key* key = FindKey(scope, name);
  return key != nullptr && Accepts(key->accept, value);
}

// Applies an added or changed value. The scope only decides whether the name is known; which
// symbol is affected depends on the two objects the caller passes.
void ApplyEngineParameter(ParameterScope scope, const std::string& name, const ecn::ParameterValue& value,
                          IPriceStream& price_stream, IOrderParameterCollection& order_parameters) {
  const Key* key = FindKey(scope, name);
  // Names that are not in the table are ignored without a log line, so a caller can pass any
  // parameter through here.
  if (key == nullptr) return;
  Target target{price_stream, order_parameters};
  // A refused value returns before any setter is called, so the previous setting stays in force
  // and is not reset to the default. If MinSpread was 3 and -5 arrives, the refusal is logged and
  // SetMinSpread is not called.
  if (!Accepts(key->accept, value)) {
    // Must be tested before RefusalCondition, which returns null for this kind and would leave the
    // refusal unlogged.
    if (key->accept == Accept::kTextOrBoolean) {
      OXEL_LOG_ERROR("Invalid BestExecution parameter value");
    } else if (const char* condition = RefusalCondition(key->accept)) {
      OXEL_LOG_REFUSAL(condition);
    }
    return;
  }
  Set(*key, target, value);
}

// Decides what replaces a removed value. For a symbol, global_value must be the value now in force
// globally, or one of type kUnknown when there is none; for a global removal it is not read.
void RemoveEngineParameter(ParameterScope scope, const std::string& name, const ecn::ParameterValue& global_value,
                           IPriceStream& price_stream, IOrderParameterCollection& order_parameters) {
  const Key* key = FindKey(scope, name);
  if (key == nullptr) return;
  Target target{price_stream, order_parameters};
  // Neither case has a wider value to fall back to, so the default is set at once and nothing is
  // logged.
  if (scope == ParameterScope::kGlobal || key->fallback == Fallback::kNotConsulted) {
    key->restore(target);
    return;
  }
  // Used only to choose whether to log: a missing global value is normal, whereas one that is
  // present but unusable is reported.
  const bool present = global_value.GetParameterType() != ecn::ParameterType::kUnknown;
  const bool accepted = Accepts(key->accept, global_value);
  // Only the two special rules finish inside the switch; kConsulted continues to the common path
  // below. kNotConsulted has already returned above and is listed so that the switch names every
  // enumerator.
  switch (key->fallback) {
    case Fallback::kNoDefault:
      if (accepted) {
        Set(*key, target, global_value);
      } else {
        // The symbol keeps the value it had, as no setter is called. The text is fixed to the
        // boolean check because the only row with this rule is a kBoolean one; a row of another
        // kind would need its own text.
        OXEL_LOG_REFUSAL("!parameter_value.IsBoolean()");
      }
      return;
    case Fallback::kTextElseEmpty:
      if (accepted) {
        Set(*key, target, global_value);
        return;
      }
      OXEL_LOG_ERROR("invalid value for parameter '%s'", key->name);
      // Runs after the log line whether the global value was missing or of the wrong type, so the
      // symbol's own text never remains after its removal.
      key->restore(target);
      return;
    case Fallback::kConsulted:
    case Fallback::kNotConsulted:
      break;
  }
  // With OrderExpirationMilliseconds, a global 2500 is accepted and replaces the symbol's value. A
  // global 0 is refused, so the error is logged and 4000 is restored. With no global value, 4000
  // is restored silently.
  if (accepted) {
    Set(*key, target, global_value);
    return;
  }
  // A kAny key never logs here, because for that kind any value that is present is also accepted
  // and has been handed to the setter above.
  if (present) OXEL_LOG_ERROR("invalid value for parameter '%s'", key->name);
  key->restore(target);
}

}  // namespace oxel::metatrader
