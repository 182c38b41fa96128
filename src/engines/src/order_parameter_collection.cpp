/*
 * Holds the settings that steer how orders are handled for one symbol and fills them from the
 * configuration. Create walks the table in Keys, asks the configuration for each value, lets
 * Accepts check its type and range, and passes it to the matching setter of a fresh collection.
 * Some settings come in two forms, a plain value and a list per MT symbol name. The list setters
 * read their text into a new list and return to the old one if a pair is refused. The two static
 * parsers turn the compact text forms into values.
 */
#include "oxel/engines/order_parameter_collection.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/gateway_config/parameter_value_config.h"
#include "oxel/gateway_config/symbol_parameter_names.h"

namespace oxel::metatrader {
namespace {

using BoolTable = BoolParameterValueConfig::Config;
using RandomTable = RandomParameterValueConfig::Config;

// Both prefixes are matched exactly, case included, and something must follow them.
constexpr std::string_view kStaticPrefix = "Static:";
constexpr std::string_view kRealtimePrefix = "Realtime:";

// A decimal floating-point number that takes the whole text, after leading blanks and an optional
// '+'. Unlike strtod, no hexadecimal form and nothing that depends on the locale.
std::optional<double> ParseDecimal(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // from_chars takes a '-' but no '+', so one '+' is dropped here. It stays in front of a '-',
  // which gets "+-1" refused, and a lone "+" is refused as well.
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double value = 0;
  const char* const end = text.data() + text.size();
  // Takes "1.5" and "1e3". For "0x10" it reads the 0 and stops at the x, so the check that the
  // whole text was used refuses it. "inf" and "nan" do parse, so a caller that needs a finite
  // number has to check for that.
  const std::from_chars_result result = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  return value;
}

// Plain storage with fallbacks for missing entries. It has no lock, so setters must not run while
// another thread reads.
class OrderParameterCollectionImpl final : public IOrderParameterCollection {
 public:
  void SetAutoConfirmDealerRequests(bool value) override { auto_confirm_dealer_requests_ = value; }
  bool GetAutoConfirmDealerRequests() const override { return auto_confirm_dealer_requests_; }
  void SetABookVolumeIncrement(uint64_t increment) override { abook_volume_increment_ = increment; }
  // An entry for the symbol wins over the plain increment. With a plain increment of 100 and a
  // list holding A = 10, A gives 10 and B gives 100.
  uint64_t GetABookVolumeIncrement(const std::string& mt_symbol_name) const override {
    const auto iter = mapped_symbol_abook_volume_increments_.find(mt_symbol_name);
    return iter == mapped_symbol_abook_volume_increments_.cend() ? abook_volume_increment_ : iter->second;
  }
  void SetABookVolumeIncrementForMappedSymbols(const std::string& text) override {
    SetIncrements(text, false);
  }
  void ClearABookVolumeIncrementForMappedSymbols() override { mapped_symbol_abook_volume_increments_.clear(); }
  void SetUseOpeningHedgingMultiplier(bool value) override { use_opening_hedging_multiplier_ = value; }
  bool GetUseOpeningHedgingMultiplier() const override { return use_opening_hedging_multiplier_; }
  void SetTakeProfitByMarketOrder(bool value) override { take_profit_by_market_order_ = value; }
  bool GetTakeProfitByMarketOrder() const override { return take_profit_by_market_order_; }
  void SetStopLossByLimitOrder(bool value) override { stop_loss_by_limit_order_ = value; }
  bool GetStopLossByLimitOrder() const override { return stop_loss_by_limit_order_; }
  void SetLimitPendingByMarketOrder(bool value) override { limit_pending_by_market_order_ = value; }
  bool GetLimitPendingByMarketOrder() const override { return limit_pending_by_market_order_; }
  void SetStopPendingByLimitOrder(bool value) override { stop_pending_by_limit_order_ = value; }
  bool GetStopPendingByLimitOrder() const override { return stop_pending_by_limit_order_; }
  void SetTakeProfitFOK(bool value) override { take_profit_fok_ = value; }
  bool GetTakeProfitFOK() const override { return take_profit_fok_; }
  void SetStopLossFOK(bool value) override { stop_loss_fok_ = value; }
  bool GetStopLossFOK() const override { return stop_loss_fok_; }
  void SetPendingOrderFOK(bool value) override { pending_order_fok_ = value; }
  bool GetPendingOrderFOK() const override { return pending_order_fok_; }
  void SetStopoutFOK(bool value) override { stopout_fok_ = value; }
  bool GetStopoutFOK() const override { return stopout_fok_; }
  void SetBestExecution(const std::string& text) override { best_execution_ = std::make_unique<BoolTable>(text); }
  // Execution counts as best unless the table says otherwise: a login of 0, a null group, no table
  // and no matching entry all give true.
  bool IsBestExecution(uint64_t login, const char* group_name) const override {
    if (login == 0 || group_name == nullptr || !best_execution_) return true;
    return best_execution_->Find(login, group_name).value_or(true);
  }
  void SetAllowRequestPricePositiveSlippage(bool value) override { allow_request_price_positive_slippage_ = value; }
  bool GetAllowRequestPricePositiveSlippage() const override { return allow_request_price_positive_slippage_; }
  bool GetShouldSendLimitOrderToMatchingEngine() const override { return should_send_limit_order_; }
  void SetShouldSendLimitOrderToMatchingEngine(bool value) override { should_send_limit_order_ = value; }

  // Once the mapped list has an entry, it alone decides: a symbol missing from it is off, even
  // when the plain mode is on. This differs from GetABookVolumeIncrement, which falls back to the
  // plain value.
  SpreadBettingMode GetSpreadBettingMode(const std::string& mt_symbol_name) const override {
    if (mapped_symbol_spread_betting_modes_.empty()) return spread_betting_mode_;
    const auto iter = mapped_symbol_spread_betting_modes_.find(mt_symbol_name);
    return iter == mapped_symbol_spread_betting_modes_.cend() ? SpreadBettingMode::kOff : iter->second;
  }
  // Ask for the mode first. With a mapped list in use, a symbol has a rate here just when its mode
  // is kStaticRate; for others the check fails and 1.0 is returned.
  double GetSpreadBettingStaticRate(const std::string& mt_symbol_name) const override {
    if (mapped_symbol_spread_betting_modes_.empty()) return spread_betting_static_rate_;
    const auto iter = mapped_symbol_spread_betting_static_rates_.find(mt_symbol_name);
    if (OXEL_CHECK_FAILED(iter == mapped_symbol_spread_betting_static_rates_.cend())) return 1.0;
    return iter->second;
  }
  // The counterpart for kRealtimeRate: with a mapped list in use, a symbol of another mode fails
  // the check and gets an empty currency.
  std::string GetSpreadBettingReferenceCurrency(const std::string& mt_symbol_name) const override {
    if (mapped_symbol_spread_betting_modes_.empty()) return spread_betting_reference_currency_;
    const auto iter = mapped_symbol_spread_betting_reference_currencies_.find(mt_symbol_name);
    if (OXEL_CHECK_FAILED(iter == mapped_symbol_spread_betting_reference_currencies_.cend())) return {};
    return iter->second;
  }
  // Resets the plain setting alone; mapped entries stay and go on deciding.
  void DisableSpreadBetting() override {
    spread_betting_mode_ = SpreadBettingMode::kOff;
    spread_betting_static_rate_ = 0;
    spread_betting_reference_currency_.clear();
  }
  // The three maps are cleared together because the getters test the modes map to decide whether
  // the list applies. Afterwards the plain setting counts again.
  void DisableSpreadBettingForMappedSymbols() override {
    mapped_symbol_spread_betting_modes_.clear();
    mapped_symbol_spread_betting_static_rates_.clear();
    mapped_symbol_spread_betting_reference_currencies_.clear();
  }
  // Parses before it assigns, so a refused text leaves the previous setting whole. The three
  // fields are set together: a static rate clears the currency, a realtime one sets the rate to 0.
  bool EnableSpreadBetting(const std::string& text) override {
    const auto parsed = OrderParameterCollection::ParseSpreadBettingParameter(text);
    if (!parsed) {
      OXEL_LOG_ERROR("invalid parameter value: %s", text.c_str());
      return false;
    }
    spread_betting_mode_ = parsed->mode;
    spread_betting_static_rate_ = parsed->static_rate;
    spread_betting_reference_currency_ = parsed->reference_currency;
    return true;
  }
  void EnableSpreadBettingForMappedSymbols(const std::string& text) override;

  // Unlike the A-book increment there is no plain value to set; symbols without an entry get the
  // constant.
  uint64_t GetTotalVolumeIncrement(const std::string& mt_symbol_name) const override {
    const auto iter = mapped_symbol_total_volume_increments_.find(mt_symbol_name);
    return iter == mapped_symbol_total_volume_increments_.cend() ? kDefaultTotalVolumeIncrement : iter->second;
  }
  void SetTotalVolumeIncrementForMappedSymbols(const std::string& text) override {
    SetIncrements(text, true);
  }
  void ClearTotalVolumeIncrementForMappedSymbols() override { mapped_symbol_total_volume_increments_.clear(); }
  int64_t GetOrderExpirationMilliseconds() const override { return order_expiration_milliseconds_; }
  void SetOrderExpirationMilliseconds(int64_t order_expiration_milliseconds) override {
    // A refused value leaves the previous expiration in place.
    if (OXEL_CHECK_FAILED(order_expiration_milliseconds <= 0)) return;
    order_expiration_milliseconds_ = order_expiration_milliseconds;
  }
  bool GetDisablePriceBandMarkupForLimitOrders() const override { return disable_price_band_markup_for_limits_; }
  void SetDisablePriceBandMarkupForLimitOrders(bool value) override { disable_price_band_markup_for_limits_ = value; }
  bool GetConfirmABookLimitOrdersWithRequestedPrice() const override { return confirm_abook_limits_requested_; }
  void SetConfirmABookLimitOrdersWithRequestedPrice(bool value) override { confirm_abook_limits_requested_ = value; }
  bool GetConfirmBBookLimitOrdersWithRequestedPrice() const override { return confirm_bbook_limits_requested_; }
  void SetConfirmBBookLimitOrdersWithRequestedPrice(bool value) override { confirm_bbook_limits_requested_ = value; }
  // Without a login, a group, a table or a matching entry the markup is 0.
  uint32_t GetRandomMarkup(uint64_t login, const char* group_name) const override {
    if (login == 0 || group_name == nullptr || !random_markup_) return 0;
    return random_markup_->Find(login, group_name).value_or(0);
  }
  void SetRandomMarkup(const std::string& text) override { random_markup_ = std::make_unique<RandomTable>(text); }
  void SetApplyMaxSpreadToTrades(bool value) override { apply_max_spread_to_trades_ = value; }
  bool GetApplyMaxSpreadToTrades() const override { return apply_max_spread_to_trades_; }
  void SetApplyTargetSpreadToTrades(bool value) override { apply_target_spread_to_trades_ = value; }
  bool GetApplyTargetSpreadToTrades() const override { return apply_target_spread_to_trades_; }
  void SetEnableNegativeSpreadProtection(bool value) override { enable_negative_spread_protection_ = value; }
  bool GetEnableNegativeSpreadProtection() const override { return enable_negative_spread_protection_; }
  void SetEnableNegativeSpreadMarkup(bool value) override { enable_negative_spread_markup_ = value; }
  bool GetEnableNegativeSpreadMarkup() const override { return enable_negative_spread_markup_; }
  void SetUseStoredAbookVolume(bool value) override { use_stored_abook_volume_ = value; }
  bool GetUseStoredAbookVolume() const override { return use_stored_abook_volume_; }
  void SetMarkQVTrades(const std::string& text) override {
    // Cleared before parsing, so a refused text leaves no value at all rather than the previous
    // one. Empty text is the way to switch the setting off and is kept from the parser, which
    // would report it as a failed check.
    mark_qv_trades_.reset();
    if (!text.empty()) mark_qv_trades_ = OrderParameterCollection::ParseMarkQVTradesParameter(text);
  }
  std::optional<std::pair<int32_t, int32_t>> GetMarkQVTrades() const override { return mark_qv_trades_; }

 private:
  using Increments = std::unordered_map<std::string, uint64_t>;

  // Replaces `increments` by the pairs of `text`, or keeps them when any pair is refused.
  void SetIncrements(const std::string& text, bool is_total);

  // The boolean and integer starting values below repeat the defaults in Keys, so CreateDefault
  // and a Create with nothing configured agree on them. Change both places together.
  bool auto_confirm_dealer_requests_ = true;
  std::unique_ptr<BoolTable> best_execution_;
  bool allow_request_price_positive_slippage_ = true;
  uint64_t abook_volume_increment_ = 0;
  bool should_send_limit_order_ = false;
  SpreadBettingMode spread_betting_mode_ = SpreadBettingMode::kOff;
  // Decides for all three spread betting maps whether the per-symbol list is in use: empty means
  // the plain setting applies.
  std::unordered_map<std::string, SpreadBettingMode> mapped_symbol_spread_betting_modes_;
  double spread_betting_static_rate_ = 0;
  // Holds symbols in mode kStaticRate; those in mode kRealtimeRate have their entry in the
  // currencies map instead.
  std::unordered_map<std::string, double> mapped_symbol_spread_betting_static_rates_;
  std::string spread_betting_reference_currency_;
  std::unordered_map<std::string, std::string> mapped_symbol_spread_betting_reference_currencies_;
  Increments mapped_symbol_abook_volume_increments_;
  Increments mapped_symbol_total_volume_increments_;
  bool take_profit_fok_ = true;
  bool stop_loss_fok_ = true;
  bool pending_order_fok_ = true;
  bool stopout_fok_ = true;
  bool take_profit_by_market_order_ = false;
  bool stop_loss_by_limit_order_ = false;
  bool limit_pending_by_market_order_ = false;
  bool stop_pending_by_limit_order_ = false;
  bool use_opening_hedging_multiplier_ = false;
  bool disable_price_band_markup_for_limits_ = true;
  bool confirm_abook_limits_requested_ = false;
  bool confirm_bbook_limits_requested_ = false;
  int64_t order_expiration_milliseconds_ = 4000;
  std::unique_ptr<RandomTable> random_markup_;
  bool apply_max_spread_to_trades_ = false;
  bool apply_target_spread_to_trades_ = true;
  bool enable_negative_spread_protection_ = false;
  bool enable_negative_spread_markup_ = false;
  bool use_stored_abook_volume_ = false;
  // Empty means the setting is off, which differs from a pair of zeros.
  std::optional<std::pair<int32_t, int32_t>> mark_qv_trades_;
};

// Serves both increment lists; is_total selects the map and the stricter rule for 0. The
// replacement is all or nothing: for the pairs A = 100 and B = x, the value x is refused and A is
// not kept either.
void OrderParameterCollectionImpl::SetIncrements(const std::string& text, bool is_total) {
  std::unordered_map<std::string, std::string> pairs;
  if (!SymbolParameterNames::ParseMappedSymbolParameters(text, pairs)) {
    OXEL_LOG_ERROR("checks failed ['ParseMappedSymbolParameters() failed']");
    return;
  }
  // The new list is built in the collection's own map; a failure puts the old one back.
  Increments& increments = is_total ? mapped_symbol_total_volume_increments_ : mapped_symbol_abook_volume_increments_;
  // exchange leaves the member empty, so no entry of the previous list survives into the new one.
  Increments old_increments = std::exchange(increments, {});
  for (const auto& [mt_symbol_name, value] : pairs) {
    if (OXEL_CHECK_FAILED(mt_symbol_name.empty())) {
      increments = std::move(old_increments);
      return;
    }
    uint64_t increment = 0;
    // A total increment of 0 would size every order to 0 lots of nothing: refused here, where it is
    // configured, rather than met when an order is sized.
    if (!ParseCanonicalDecimal(value, increment) || (is_total && increment == 0)) {
      OXEL_LOG_ERROR("SimpleAtoi(%s) failed", value.c_str());
      increments = std::move(old_increments);
      return;
    }
    const uint64_t abook_volume_increment = increment;
    const uint64_t total_volume_increment = increment;
    if (is_total) {
      // pairs is a map, so its names are unique, and the target began empty: the insertion finds
      // no earlier entry unless that changes.
      if (OXEL_CHECK_FAILED(
              !mapped_symbol_total_volume_increments_.insert({ mt_symbol_name, total_volume_increment }).second)) {
        continue;
      }
    } else {
      if (OXEL_CHECK_FAILED(
              !mapped_symbol_abook_volume_increments_.insert({ mt_symbol_name, abook_volume_increment }).second)) {
        continue;
      }
    }
  }
}

// Replaces the modes, rates and currencies as one unit. A text that cannot be split into pairs is
// refused before the maps are touched; later failures go through restore.
void OrderParameterCollectionImpl::EnableSpreadBettingForMappedSymbols(const std::string& text) {
  std::unordered_map<std::string, std::string> pairs;
  if (!SymbolParameterNames::ParseMappedSymbolParameters(text, pairs)) {
    OXEL_LOG_ERROR("checks failed ['ParseMappedSymbolParameters() failed']");
    return;
  }
  // The new lists are built in the collection's own maps; a failure puts the old ones back.
  auto old_modes = std::exchange(mapped_symbol_spread_betting_modes_, {});
  auto old_static_rates = std::exchange(mapped_symbol_spread_betting_static_rates_, {});
  auto old_reference_currencies = std::exchange(mapped_symbol_spread_betting_reference_currencies_, {});
  // Moves the saved maps back, so it may run just once; each use is followed by leaving the
  // method.
  const auto restore = [&] {
    mapped_symbol_spread_betting_modes_ = std::move(old_modes);
    mapped_symbol_spread_betting_static_rates_ = std::move(old_static_rates);
    mapped_symbol_spread_betting_reference_currencies_ = std::move(old_reference_currencies);
  };
  for (const auto& [mt_symbol_name, value] : pairs) {
    if (OXEL_CHECK_FAILED(mt_symbol_name.empty())) return restore();
    const auto parsed = OrderParameterCollection::ParseSpreadBettingParameter(value);
    if (!parsed) {
      OXEL_LOG_ERROR("invalid %s parameter value: %s", mt_symbol_name.c_str(), value.c_str());
      return restore();
    }
    // Each symbol gets a mode and the one value that mode needs, which is what the checks in
    // GetSpreadBettingStaticRate and GetSpreadBettingReferenceCurrency count on.
    switch (parsed->mode) {
      case SpreadBettingMode::kStaticRate: {
        const double static_rate = parsed->static_rate;
        if (OXEL_CHECK_FAILED(!mapped_symbol_spread_betting_modes_.insert({ mt_symbol_name,
                                                                             SpreadBettingMode::kStaticRate }).second)) {
          continue;
        }
        if (OXEL_CHECK_FAILED(
                !mapped_symbol_spread_betting_static_rates_.insert({ mt_symbol_name, static_rate }).second)) {
          continue;
        }
        break;
      }
      case SpreadBettingMode::kRealtimeRate: {
        const std::string& reference_currency = parsed->reference_currency;
        if (OXEL_CHECK_FAILED(
                !mapped_symbol_spread_betting_modes_.insert({ mt_symbol_name, SpreadBettingMode::kRealtimeRate })
                     .second)) {
          continue;
        }
        if (OXEL_CHECK_FAILED(!mapped_symbol_spread_betting_reference_currencies_.insert({ mt_symbol_name,
                                                                                           reference_currency }).second)) {
          continue;
        }
        break;
      }
      // The parser yields just the two modes above, so this catches a mode that is added to the
      // parser but not here.
      default:
        OXEL_LOG_ERROR("unsupported spread betting mode: %d", static_cast<int>(parsed->mode));
        return restore();
    }
  }
}

// The keys of a collection in the order they are read, with their type and how they are applied.
struct Key {
  // The kind names the values Accepts lets through, and so which accessor apply may use on them.
  enum class Kind { kBoolean, kInteger, kPositiveInteger, kText, kNonEmptyText, kBestExecution };
  const char* name;
  Kind kind;
  // Goes through Accepts like a configured value when the configuration hands it back, so it has
  // to fit the kind.
  ecn::ParameterValue default_value;
  std::function<void(IOrderParameterCollection&, const ecn::ParameterValue&)> apply;
};

// The setter is a template argument, not a captured value, so the lambda captures nothing and one
// table entry can serve any number of collections.
template <void (IOrderParameterCollection::*Setter)(bool)>
Key BooleanKey(const char* name, bool default_value) {
  return {name, Key::Kind::kBoolean, ecn::ParameterValue(default_value),
          [](IOrderParameterCollection& c, const ecn::ParameterValue& v) { (c.*Setter)(v.AsBoolean()); }};
}

// The default is empty text. With kNonEmptyText the setter is then not called, with kText it is
// called with the empty text.
template <void (IOrderParameterCollection::*Setter)(const std::string&)>
Key TextKey(const char* name, Key::Kind kind) {
  return {name, kind, ecn::ParameterValue(""),
          [](IOrderParameterCollection& c, const ecn::ParameterValue& v) { (c.*Setter)(v.AsString()); }};
}

// Built on the first call and shared from then on; the language makes that first construction safe
// when threads race for it. A new setting needs an entry here, and its default must match the
// member's starting value.
const std::vector<Key>& Keys() {
  using C = IOrderParameterCollection;
  static const std::vector<Key> keys = {
      BooleanKey<&C::SetAutoConfirmDealerRequests>("AutoConfirmDealerRequests", true),
      {"ABookVolumeIncrement", Key::Kind::kInteger, ecn::ParameterValue(int64_t{0}),
       [](C& c, const ecn::ParameterValue& v) { c.SetABookVolumeIncrement(static_cast<uint64_t>(v.AsInteger())); }},
      {"BestExecution", Key::Kind::kBestExecution, ecn::ParameterValue(),
       [](C& c, const ecn::ParameterValue& v) {
         // This key may hold text or a boolean. A boolean is turned into the table's text form, so
         // true becomes "true:*", and a key without a value gives a table built from empty text.
         if (v.IsString()) {
           c.SetBestExecution(v.AsString());
         } else if (v.IsBoolean()) {
           c.SetBestExecution(v.AsBoolean() ? "true:*" : "false:*");
         } else {
           c.SetBestExecution("");
         }
       }},
      BooleanKey<&C::SetAllowRequestPricePositiveSlippage>("AllowRequestPricePositiveSlippage", true),
      BooleanKey<&C::SetShouldSendLimitOrderToMatchingEngine>("ShouldSendLimitOrderToMatchingEngine", false),
      BooleanKey<&C::SetTakeProfitByMarketOrder>("TakeProfitByMarketOrder", false),
      BooleanKey<&C::SetStopLossByLimitOrder>("StopLossByLimitOrder", false),
      BooleanKey<&C::SetLimitPendingByMarketOrder>("LimitPendingByMarketOrder", false),
      BooleanKey<&C::SetStopPendingByLimitOrder>("StopPendingByLimitOrder", false),
      BooleanKey<&C::SetTakeProfitFOK>("TakeProfitFOK", true),
      BooleanKey<&C::SetStopLossFOK>("StopLossFOK", true),
      BooleanKey<&C::SetStopoutFOK>("StopoutFOK", true),
      BooleanKey<&C::SetPendingOrderFOK>("PendingOrderFOK", true),
      {"OrderExpirationMilliseconds", Key::Kind::kPositiveInteger, ecn::ParameterValue(int64_t{4000}),
       [](C& c, const ecn::ParameterValue& v) { c.SetOrderExpirationMilliseconds(v.AsInteger()); }},
      {"SpreadBetting", Key::Kind::kNonEmptyText, ecn::ParameterValue(""),
       [](C& c, const ecn::ParameterValue& v) { c.EnableSpreadBetting(v.AsString()); }},
      TextKey<&C::EnableSpreadBettingForMappedSymbols>("MappedSymbolSpreadBetting", Key::Kind::kNonEmptyText),
      TextKey<&C::SetABookVolumeIncrementForMappedSymbols>("MappedSymbolABookVolumeIncrement",
                                                           Key::Kind::kNonEmptyText),
      TextKey<&C::SetTotalVolumeIncrementForMappedSymbols>("MappedSymbolTotalVolumeIncrement",
                                                           Key::Kind::kNonEmptyText),
      BooleanKey<&C::SetUseOpeningHedgingMultiplier>("UseOpeningHedgingMultiplier", false),
      BooleanKey<&C::SetDisablePriceBandMarkupForLimitOrders>("DisablePriceBandMarkupForLimitOrders", true),
      BooleanKey<&C::SetConfirmABookLimitOrdersWithRequestedPrice>("ConfirmABookLimitOrdersWithRequestedPrice",
                                                                   false),
      BooleanKey<&C::SetConfirmBBookLimitOrdersWithRequestedPrice>("ConfirmBBookLimitOrdersWithRequestedPrice",
                                                                   false),
      TextKey<&C::SetRandomMarkup>("RandomMarkup", Key::Kind::kText),
      BooleanKey<&C::SetApplyMaxSpreadToTrades>("ApplyMaxSpreadToTrades", false),
      BooleanKey<&C::SetApplyTargetSpreadToTrades>("ApplyTargetSpreadToTrades", true),
      BooleanKey<&C::SetEnableNegativeSpreadProtection>("EnableNegativeSpreadProtection", false),
      BooleanKey<&C::SetEnableNegativeSpreadMarkup>("EnableNegativeSpreadMarkup", false),
      BooleanKey<&C::SetUseStoredAbookVolume>("UseStoredAbookVolume", false),
      TextKey<&C::SetMarkQVTrades>("MarkQVTrades", Key::Kind::kText),
  };
  return keys;
}

// Whether the key takes the value; true with `apply` false for an empty text that is skipped.
bool Accepts(const Key& key, const ecn::ParameterValue& value, bool& apply) {
  apply = true;
  switch (key.kind) {
    case Key::Kind::kBoolean:
      return value.IsBoolean();
    case Key::Kind::kInteger:
      // Negative values must stop here, because the A-book setter gets the number cast to uint64_t
      // and -1 would become 18446744073709551615.
      return value.IsInteger() && value.AsInteger() >= 0;
    case Key::Kind::kPositiveInteger:
      // The same bound as in SetOrderExpirationMilliseconds, but refused here the message names
      // the key and the symbol.
      return value.IsInteger() && value.AsInteger() > 0;
    case Key::Kind::kText:
      return value.IsString();
    case Key::Kind::kNonEmptyText:
      if (!value.IsString()) return false;
      // Empty text is the default of these keys, so skipping it keeps an unconfigured spread
      // betting key from being reported as an invalid one.
      apply = !value.AsString().empty();
      return true;
    case Key::Kind::kBestExecution:
      // Lets through text, a boolean and no value at all, the three cases the key's apply function
      // handles.
      return !value.IsInteger() && !value.IsDouble();
  }
  return false;
}

}  // namespace

// Depends on no configuration: the settings are the starting values of the members.
std::shared_ptr<IOrderParameterCollection> OrderParameterCollection::CreateDefault() {
  return std::make_shared<OrderParameterCollectionImpl>();
}

// Always returns a collection. One bad value does not stop the others: it is logged and skipped,
// and that setting keeps the member's starting value.
std::shared_ptr<IOrderParameterCollection> OrderParameterCollection::Create(const IConfiguration& configuration,
                                                                            const std::string& symbol_name) {
  auto collection = std::make_shared<OrderParameterCollectionImpl>();
  for (const Key& key : Keys()) {
    const ecn::ParameterValue value = configuration.GetParameter(symbol_name, key.name, key.default_value);
    bool apply = true;
    if (!Accepts(key, value, apply)) {
      log::Log(log::Severity::kError, "Invalid value for '%s' parameter for symbol %s", key.name, symbol_name.c_str());
      continue;
    }
    // Accepts has checked just type and range here. Text a setter then cannot parse is logged by
    // the setter, and the loop goes on.
    if (apply) key.apply(*collection, value);
  }
  return collection;
}

// "Static:1.25" gives a static rate of 1.25 and "Realtime:USD" a realtime rate with currency USD.
// "static:1.25", "Static:" and "Realtime:" give nothing. The field the mode does not use is left
// at 0 or empty.
std::optional<OrderParameterCollection::SpreadBetting> OrderParameterCollection::ParseSpreadBettingParameter(
    const std::string& parameter_value) {
  if (OXEL_CHECK_FAILED(parameter_value.empty())) return std::nullopt;
  const std::string_view text(parameter_value);
  if (text.size() > kStaticPrefix.size() && text.substr(0, kStaticPrefix.size()) == kStaticPrefix) {
    const std::optional<double> rate = ParseDecimal(text.substr(kStaticPrefix.size()));
    // The bound keeps out zero, negative and vanishingly small rates, so "Static:0" gives nothing.
    // isfinite is needed because ParseDecimal lets "inf" through.
    if (rate && std::isfinite(*rate) && *rate > 1e-9) return SpreadBetting{SpreadBettingMode::kStaticRate, *rate, {}};
    return std::nullopt;
  }
  if (text.size() > kRealtimePrefix.size() && text.substr(0, kRealtimePrefix.size()) == kRealtimePrefix) {
    const std::string_view currency = text.substr(kRealtimePrefix.size());
    // The length is the sole test and the text is kept as written, so letter case is preserved;
    // "Realtime:USDT" has four characters and is refused.
    if (currency.size() == 3) return SpreadBetting{SpreadBettingMode::kRealtimeRate, 0, std::string(currency)};
  }
  return std::nullopt;
}

// Expects exactly two numbers joined by ':', so "10:20" gives {10, 20}. The result is returned
// once both have parsed, never half filled.
std::optional<std::pair<int32_t, int32_t>> OrderParameterCollection::ParseMarkQVTradesParameter(
    const std::string& parameter_value) {
  if (OXEL_CHECK_FAILED(parameter_value.empty())) return std::nullopt;
  std::vector<std::string> tokens;
  string::StringUtils::Split(parameter_value, tokens, ':');
  // A trailing ':' leaves no empty last piece in Split, yet "1:" has no second number.
  if (!parameter_value.empty() && parameter_value.back() == ':') tokens.emplace_back();
  if (OXEL_CHECK_FAILED(tokens.size() != 2)) return std::nullopt;
  std::pair<int32_t, int32_t> pair;
  // Pointers to both halves let one loop parse them in order, the first piece into first and the
  // second into second.
  int32_t* const values[] = {&pair.first, &pair.second};
  for (size_t i = 0; i < 2; ++i) {
    if (!ParseCanonicalDecimal(tokens[i], *values[i])) {
      OXEL_LOG_ERROR("cannot parse '%s' [%s]", tokens[i].c_str(), parameter_value.c_str());
      return std::nullopt;
    }
  }
  return pair;
}

}  // namespace oxel::metatrader
