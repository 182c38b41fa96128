#pragma once

// After how many seconds without a quote a symbol is stale at a given moment of the week: a timeout,
// global and per symbol ("StaleSymbolTimeout"), scaled by whole-number multipliers for intervals of
// the week in UTC ("StaleSymbolTimeoutMultiplier"), global and per symbol.
//
// Thread safety: none; the quotes monitor serialises every call (changes under its exclusive lock,
// lookups under its shared lock: lookups do not change anything).

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "oxel/ecn_model/parameter_value.h"

namespace oxel::metatrader {

class IStaleSymbolTimeoutCollection {
 public:
  virtual ~IStaleSymbolTimeoutCollection() = default;

  // A negative timeout is refused.
  virtual void SetDefaultSymbolTimeout(int64_t timeout) = 0;
  virtual void SetSymbolTimeout(const std::string& symbol_name, int64_t timeout) = 0;
  // Multipliers "Mon 08:00-12:00=2,Sat 00:00-24:00=10": replaced only when the whole text parses.
  virtual void SetTimeoutMultipliers(const std::string& symbol_name, const ecn::ParameterValue& value) = 0;
  virtual void SetTimeoutMultipliers(const ecn::ParameterValue& value) = 0;
  // The symbol follows the default multipliers again.
  virtual void ClearTimeoutMultipliers(const std::string& symbol_name) = 0;
  virtual void ClearTimeoutMultipliers() = 0;
  // The timeout in seconds at `time` (seconds since 1970, UTC); 0 means the symbol is not watched.
  virtual int64_t GetStaleSymbolTimeout(const std::string& symbol_name, int64_t time) const = 0;
};

class StaleSymbolTimeoutCollection final : public IStaleSymbolTimeoutCollection {
 public:
  // Seconds in a week, and the Monday 00:00 UTC the week offsets count from.
  static constexpr int64_t kSecondsPerWeek = 604800;
  static constexpr int64_t kWeekStart = 1631491200;

  // Week intervals [begin, end) in seconds since Monday 00:00, each with its multiplier.
  class MultiplierCollection {
   public:
    struct Interval {
      int32_t begin = 0;
      int32_t end = 0;
      bool operator<(const Interval& other) const { return begin < other.begin; }
    };
    // False, with a check line, for an interval that begins where another begins or overlaps a
    // neighbour; intervals may touch.
    bool Add(const Interval& interval, int64_t multiplier);
    // The multiplier of the interval holding the offset; 1 when none does.
    int64_t GetMultiplier(int64_t seconds_since_week_start) const;
    bool IsEmpty() const { return multipliers_.empty(); }

   private:
    std::map<Interval, int64_t> multipliers_;
  };

  StaleSymbolTimeoutCollection();

  void SetDefaultSymbolTimeout(int64_t timeout) override;
  void SetSymbolTimeout(const std::string& symbol_name, int64_t timeout) override;
  void SetTimeoutMultipliers(const std::string& symbol_name, const ecn::ParameterValue& value) override;
  void SetTimeoutMultipliers(const ecn::ParameterValue& value) override;
  void ClearTimeoutMultipliers(const std::string& symbol_name) override;
  void ClearTimeoutMultipliers() override;
  int64_t GetStaleSymbolTimeout(const std::string& symbol_name, int64_t time) const override;

  // The multipliers of a text; empty (logged) when any item is refused.
  static std::unique_ptr<MultiplierCollection> ParseMultipliers(const ecn::ParameterValue& value);
  // Seconds since Monday 00:00 UTC of the week of `time`; 0 for a time before the reference week.
  static int64_t GetSecondsSinceWeekStart(int64_t time);

 private:
  struct SymbolEntry {
    int64_t timeout = 0;
    bool timeout_set = false;
    std::unique_ptr<MultiplierCollection> multipliers;
  };

  int64_t default_timeout_ = 0;
  std::unique_ptr<MultiplierCollection> default_multipliers_;
  std::map<std::string, SymbolEntry> symbols_;
};

}  // namespace oxel::metatrader
