#pragma once

// Hedging multipliers: the signed percentage of a client order that is hedged on the A-book. Rules
// come in three kinds (per login, per user colour, per group configuration); this header holds the
// group-configuration rule and the two rule tables a book manager consults besides its login table.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

// Older requests and files give volumes in these units; one of them is this many extended volumes.
inline constexpr uint64_t kExtendedVolumePerLegacyVolume = 1'000'000;
// The largest legacy volume whose extended volume fits 64 bits.
inline constexpr uint64_t kMaxLegacyVolume = UINT64_MAX / kExtendedVolumePerLegacyVolume;

// One group-configuration rule without its group patterns: a multiplier for one symbol (or for every
// symbol) and an inclusive interval of MT5 extended volumes (1e8 per lot).
struct HedgingMultiplierConfigKey {
  Symbol symbol;  // the empty symbol stands for every symbol
  int32_t multiplier = 0;
  uint64_t min_volume_ext = 0;
  uint64_t max_volume_ext = 0;

  // Same symbol and the two inclusive intervals share at least one volume ([0, 100] and [100, 200] do).
  bool Overlaps(const HedgingMultiplierConfigKey& other) const {
    return symbol == other.symbol && min_volume_ext <= other.max_volume_ext && other.min_volume_ext <= max_volume_ext;
  }
  // Same symbol and the very same interval; the multiplier is not compared.
  bool SameInterval(const HedgingMultiplierConfigKey& other) const {
    return symbol == other.symbol && min_volume_ext == other.min_volume_ext && max_volume_ext == other.max_volume_ext;
  }
  // The text the log prints for the symbol.
  const char* SymbolText() const { return symbol.IsEmpty() ? "all symbols" : symbol.GetName(); }

  friend bool operator==(const HedgingMultiplierConfigKey&, const HedgingMultiplierConfigKey&) = default;
};

// The key of a request's arguments. The interval is [min_volume_ext, max_volume_ext] when
// max_volume_ext is not 0, otherwise the legacy [min_volume, max_volume] in extended volume. False,
// after a check line, when a legacy volume does not fit 64 bits once converted, or when the minimum
// is above the maximum (such a rule could never apply).
bool MakeHedgingMultiplierConfigKey(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume,
                                    uint64_t min_volume_ext, uint64_t max_volume_ext, int32_t multiplier,
                                    HedgingMultiplierConfigKey& key);

// The multiplier of every user of one colour. Thread safety: none; one book manager owns it and uses
// it on its own thread.
class IHedgingMultiplierByColour {
 public:
  virtual ~IHedgingMultiplierByColour() = default;
  // Inserts the colour or overwrites its multiplier; always true.
  virtual bool AddOrUpdate(uint32_t colour, int32_t multiplier) = 0;
  virtual std::optional<int32_t> Get(uint32_t colour) const = 0;
  // False (logged) when the colour has no multiplier.
  virtual bool Remove(uint32_t colour) = 0;
};

// The group-configuration rules as they apply to each known MT5 group: per group, at most one rule for
// any (symbol, volume), a rule for the symbol going before a rule for every symbol. Where rules
// overlap in a group, the one that reached the group first applies. Thread safety: none; one book
// manager owns it and uses it on its own thread.
class IHedgingMultiplierConfigCollection {
 public:
  virtual ~IHedgingMultiplierConfigCollection() = default;
  // Makes the group known with every configured rule whose patterns take it. True also when it was
  // known already (then nothing changes).
  virtual bool AddGroup(const std::string& group_name) = 0;
  // False (logged) for an empty or unknown group.
  virtual bool RemoveGroup(const std::string& group) = 0;
  // Applies the rule to every known group that `groups` takes. A group where it overlaps a rule
  // already there keeps that rule: the conflict is logged, the other groups still take the new rule,
  // and the result is false. A key whose minimum is above its maximum is refused (check line).
  virtual bool AddConfig(const HedgingMultiplierConfigKey& key, const std::string& groups) = 0;
  // Takes the rule of exactly this symbol, interval and patterns (whatever its multiplier) out of
  // every known group that `groups` takes. A group that holds another rule in its place keeps it
  // (logged). Always true.
  virtual bool RemoveConfig(const HedgingMultiplierConfigKey& key, const std::string& groups) = 0;
  // The multiplier of the group's rule for the symbol whose interval holds the volume, else of its
  // rule for every symbol; none when neither exists, and (logged) for an empty or unknown group or a
  // volume of 0.
  virtual std::optional<int32_t> GetHedgingMultiplier(std::string_view group, const Symbol& symbol,
                                                      uint64_t volume_ext) const = 0;
};

}  // namespace oxel::ecn
