#pragma once

// One MT5 group as the gateway keeps it: names, currency, the per-symbol settings the group changes
// (spread difference, fill types, volume step) and the flag that says whether the group's name
// matches one of the gateway's group masks.
//
// Thread safety: one group object is shared by every worker. Names, currency and the MT5 copy never
// change after construction; the pattern flag is atomic; the group-symbol cache guards itself. Every
// operation may be called on any thread at any time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

class IMt5Group {
 public:
  virtual ~IMt5Group() = default;

  virtual bool IsValid() const = 0;
  virtual const std::string& GetName() const = 0;
  virtual const std::u16string& GetUnicodeName() const = 0;
  virtual const std::string& GetCurrency() const = 0;
  virtual bool IsPatternMatched() const = 0;
  virtual void SetPatternMatched(bool matched) = 0;
  // The group's spread difference for symbols under `symbol_path`, 0 when the group changes none.
  virtual int32_t SpreadDiff(const std::u16string& symbol_path) const = 0;
  // Whether the group lets `symbol` trade with `fill_type`; defers to the symbol where the group
  // keeps the default fill flags.
  virtual bool IsFillTypeSupported(Mt5FillType fill_type, const IMt5Symbol& symbol) const = 0;
  // The group's volume step (MT5 extended volume) for symbols under `symbol_path`, 0 when it changes
  // none.
  virtual uint64_t VolumeStep(const std::u16string& symbol_path) const = 0;
};

// The implementation over the API: keeps its own copy of the group configuration, made through `api`
// (not owned, must outlive the group) and filled from `group` with "Assign".
class Mt5Group final : public IMt5Group {
 public:
  Mt5Group(const mt5api::IMTConGroup* group, mt5api::IMTGatewayAPI* api);
  ~Mt5Group() override;
  Mt5Group(const Mt5Group&) = delete;
  Mt5Group& operator=(const Mt5Group&) = delete;

  bool IsValid() const override { return valid_; }
  const std::string& GetName() const override { return group_name_; }
  const std::u16string& GetUnicodeName() const override { return unicode_group_name_; }
  const std::string& GetCurrency() const override { return currency_; }
  bool IsPatternMatched() const override { return pattern_matched_.load(std::memory_order_acquire); }
  void SetPatternMatched(bool matched) override { pattern_matched_.store(matched, std::memory_order_release); }
  int32_t SpreadDiff(const std::u16string& symbol_path) const override;
  bool IsFillTypeSupported(Mt5FillType fill_type, const IMt5Symbol& symbol) const override;
  uint64_t VolumeStep(const std::u16string& symbol_path) const override;

  // Whether the symbol path `mask` (or one of several paths separated by ',') falls under the
  // group-symbol path mask `group_mask`: whether one of the two prefixes up to the first '*' begins
  // with the other, regardless of case. A mask "*", or an element "*", matches everything. Null
  // arguments are refused with a line.
  static bool SymbolCheck(const char16_t* mask, const char16_t* group_mask);

 private:
  struct GroupSymbolDeleter {
    void operator()(mt5api::IMTConGroupSymbol* symbol) const { symbol->Release(); }
  };
  using GroupSymbolPtr = std::unique_ptr<mt5api::IMTConGroupSymbol, GroupSymbolDeleter>;

  // The first group-symbol entry whose mask covers `symbol_path`, found once per path and cached; null
  // when none covers it. The entry stays owned by the cache.
  const mt5api::IMTConGroupSymbol* FindGroupSymbol(const std::u16string& symbol_path) const;
  // A setting of the entry covering `symbol_path`; 0 when none covers it or the entry keeps the
  // setting's default.
  template <typename T>
  T Setting(const std::u16string& symbol_path, T (mt5api::IMTConGroupSymbol::*value)() const,
            T (mt5api::IMTConGroupSymbol::*default_value)() const) const;

  mt5api::IMTConGroup* mt5_group_ = nullptr;
  mt5api::IMTGatewayAPI* mt_gateway_api_ = nullptr;
  std::string group_name_;
  std::u16string unicode_group_name_;
  std::string currency_;
  std::atomic<bool> pattern_matched_{false};
  mutable std::shared_mutex cache_mutex_;
  mutable std::unordered_map<std::u16string, GroupSymbolPtr> group_symbols_;  // by symbol path
  bool valid_ = false;
};

}  // namespace oxel::mt5
