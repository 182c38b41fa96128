/*
 * Converts amounts between currencies at the latest prices of registered symbols. InitSymbol gives
 * a symbol a shared price cell and stores two functions that read it, one per direction;
 * OnPriceUpdate writes the cell, so stored functions follow the price without being rebuilt.
 * Convert uses a stored function or, failing that, chains two of them through a middle currency
 * and keeps the chain for later calls. One mutex guards the maps and the cells: the public methods
 * lock it, and the private ones must be called with it held.
 */
#include "oxel/execution/currency_converter.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oxel/core/logger.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/engines/symbol_data.h"

namespace oxel::mt5 {

using ecn::LessOrEqual;
namespace {

// A three-letter currency code held as its characters and a terminating zero in one 32-bit value;
// 0 is the invalid currency.
class Currency {
 public:
  // Null or a text of another length leaves 0. The three characters are copied as they are, so
  // "eur" and "EUR" are different currencies.
  explicit Currency(const char* code) {
    if (code != nullptr && std::strlen(code) == 3) std::memcpy(&value_, code, 3);
  }
  bool IsValid() const { return value_ != 0; }
  uint32_t Value() const { return value_; }
  // The code as text; the fourth byte of the value is always zero.
  const char* Text() const { return reinterpret_cast<const char*>(&value_); }
  friend bool operator==(Currency lhs, Currency rhs) { return lhs.value_ == rhs.value_; }
  template <typename H>
  friend H AbslHashValue(H h, Currency currency) {
    return H::combine(std::move(h), currency.value_);
  }

 private:
  uint32_t value_ = 0;
};

using ConversionFunc = std::function<double(double)>;
using ConversionFuncPtr = std::shared_ptr<const ConversionFunc>;

class CurrencyConverter final : public ecn::ICurrencyConverter, public metatrader::IRateListener {
 public:
  bool InitSymbol(const ecn::Symbol& symbol_name, const char* from_text, const char* to_text) override {
    std::lock_guard lock(mutex_);
    if (OXEL_CHECK_FAILED(symbol_name.IsEmpty())) return false;
    const Currency from(from_text);
    if (OXEL_CHECK_FAILED(!from.IsValid())) return false;
    const Currency to(to_text);
    if (OXEL_CHECK_FAILED(!to.IsValid())) return false;
    // A cell of 0 means that no price has arrived yet. It is held by pointer because the functions
    // below share it and must go on seeing updates when the map grows and moves its elements.
    auto [cell_iter, inserted] = prices_.try_emplace(symbol_name, std::make_shared<double>(0.0));
    if (!inserted) {
      OXEL_LOG_ERROR("symbol '%.16s' is already registered", symbol_name.GetName());
      return false;
    }
    std::shared_ptr<const double> cell = cell_iter->second;
    // The price is the amount of `to` for one unit of `from`: at 1.25, 100 becomes 125.
    if (!AddFunc(from, to, [cell](double amount) { return amount * *cell; })) {
      OXEL_LOG_ERROR("AddConversionFunc(%s -> %s) failed for symbol '%.16s'", from.Text(), to.Text(),
                     symbol_name.GetName());
      return false;
    }
    // The reverse direction divides, 125 / 1.25 = 100. Without a price it returns 0, which Convert
    // reports as failure, instead of dividing by zero.
    if (!AddFunc(to, from, [cell](double amount) { return LessOrEqual(*cell, 0.0) ? 0.0 : amount / *cell; })) {
      OXEL_LOG_ERROR("AddConversionFunc(%s -> %s) failed for symbol '%.16s'", to.Text(), from.Text(),
                     symbol_name.GetName());
      return false;
    }
    return true;
  }

  void OnPriceUpdate(const ecn::Symbol& symbol, double new_price) override {
    std::lock_guard lock(mutex_);
    // A refused price leaves the last good one in the cell, so a cell never returns to 0.
    if (OXEL_CHECK_FAILED(LessOrEqual(new_price, 0.0))) return;
    if (const auto iter = prices_.find(symbol); iter != prices_.end()) *iter->second = new_price;
  }

  bool Convert(const char* from_text, const char* to_text, double from_amount, double& result) override {
    std::lock_guard lock(mutex_);
    const Currency from(from_text);
    if (OXEL_CHECK_FAILED(!from.IsValid())) return false;
    const Currency to(to_text);
    if (OXEL_CHECK_FAILED(!to.IsValid())) return false;
    // Comes before the amount check, so zero and negative amounts pass through unchanged between
    // equal currencies, and no symbol is needed.
    if (from == to) {
      result = from_amount;
      return true;
    }
    if (OXEL_CHECK_FAILED(LessOrEqual(from_amount, 0.0))) return false;
    ConversionFuncPtr conversion_func = Find(from, to);
    if (!conversion_func) conversion_func = AddConversionFunc(from, to);
    if (OXEL_CHECK_FAILED(!conversion_func)) return false;
    result = (*conversion_func)(from_amount);
    // A result of 0 is how a missing price shows up here. `result` has been written by then, so
    // callers must go by the return value.
    return !LessOrEqual(result, 0.0);
  }

 private:
  ConversionFuncPtr Find(Currency from, Currency to) const {
    const auto from_iter = conversions_.find(from);
    if (from_iter == conversions_.end()) return nullptr;
    for (const auto& [target, func] : from_iter->second) {
      if (target == to) return func;
    }
    return nullptr;
  }

  // Stores `func` for from -> to unless a conversion is there already (which then stays).
  bool AddFunc(Currency from_currency, Currency to_currency, ConversionFunc func) {
    if (OXEL_CHECK_FAILED(!from_currency.IsValid())) return false;
    if (OXEL_CHECK_FAILED(!to_currency.IsValid())) return false;
    // An existing conversion counts as success. If two symbols join the same currencies, both
    // register, but the first one's price does the converting.
    if (Find(from_currency, to_currency)) return true;
    auto conversion_func = std::make_shared<const ConversionFunc>(std::move(func));
    if (OXEL_CHECK_FAILED(!conversion_func || !(*conversion_func))) return false;
    conversions_[from_currency].emplace_back(to_currency, std::move(conversion_func));
    return true;
  }

  // A chain from -> Y -> to through the first Y, in the order from's conversions were added, that
  // converts on to `to`.
  ConversionFuncPtr AddConversionFunc(Currency from, Currency to) {
    // With GBP -> USD at 1.25 and USD -> JPY at 150, 100 GBP becomes 125 USD and then 18750 JPY.
    // Chains stored earlier are candidates as well, so what can be reached in one step grows with
    // the conversions already asked for.
    const auto from_iter = conversions_.find(from);
    ConversionFuncPtr first;
    ConversionFuncPtr second;
    if (from_iter != conversions_.end()) {
      for (const auto& [middle, func] : from_iter->second) {
        if (ConversionFuncPtr onward = Find(middle, to)) {
          first = func;
          second = std::move(onward);
          break;
        }
      }
    }
    if (!first) {
      OXEL_LOG_ERROR("conversion from %s to %s is not possible", from.Text(), to.Text());
      return nullptr;
    }
    // Kept outside the loop because adding to conversions_ would invalidate the iterator and
    // references used there. The lambda owns both functions, and through them the price cells.
    if (!AddFunc(from, to, [first, second](double amount) { return (*second)((*first)(amount)); })) {
      OXEL_LOG_ERROR("AddConversionFunc(%s -> %s) failed", from.Text(), to.Text());
      return nullptr;
    }
    return Find(from, to);
  }

  std::mutex mutex_;
  absl::flat_hash_map<ecn::Symbol, std::shared_ptr<double>, std::hash<ecn::Symbol>> prices_;
  // Per source currency, its targets in the order they were added (chains take the first that fits).
  absl::flat_hash_map<Currency, std::vector<std::pair<Currency, ConversionFuncPtr>>> conversions_;
};

}  // namespace

std::shared_ptr<ecn::ICurrencyConverter> CreateCurrencyConverter() { return std::make_shared<CurrencyConverter>(); }

// Gives a second view of the same object with shared ownership; null if the converter is null or
// does not listen to rates.
std::shared_ptr<metatrader::IRateListener> AsRateListener(const std::shared_ptr<ecn::ICurrencyConverter>& converter) {
  return std::dynamic_pointer_cast<metatrader::IRateListener>(converter);
}

}  // namespace oxel::mt5
