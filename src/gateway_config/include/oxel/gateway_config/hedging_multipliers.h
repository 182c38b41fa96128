#pragma once

// The two hedging-multiplier rule tables of one book manager, built from the gateway configuration:
// the colour table, and the group-configuration rules resolved per MT5 group.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "oxel/ecn_model/hedging_multiplier.h"
#include "oxel/gateway_config/configuration.h"

namespace oxel::metatrader {

// Colour to multiplier. Thread safety: none (one book manager's thread).
class HedgingMultiplierByColour final : public ecn::IHedgingMultiplierByColour {
 public:
  bool AddOrUpdate(uint32_t colour, int32_t multiplier) override;
  std::optional<int32_t> Get(uint32_t colour) const override;
  bool Remove(uint32_t colour) override;

 private:
  std::unordered_map<uint32_t, int32_t> multipliers_;
};

// The group-configuration rules per known MT5 group. A group takes, at the moment it is added, every
// rule of the configuration whose patterns cover it, in the configuration's order; afterwards it
// follows AddConfig and RemoveConfig. In each group the rules of one symbol never overlap: where two
// would, the one that reached the group first stays, and when it is removed the configuration's rules
// it kept out are taken in (again first come, first taken). Thread safety: none (one book manager's thread);
// it reads the configuration only through its getters.
class HedgingMultiplierConfigCollection final : public ecn::IHedgingMultiplierConfigCollection {
 public:
  // A null configuration is logged; the collection then refuses every group.
  explicit HedgingMultiplierConfigCollection(std::shared_ptr<const IConfiguration> configuration);

  bool AddGroup(const std::string& group_name) override;
  bool RemoveGroup(const std::string& group) override;
  bool AddConfig(const ecn::HedgingMultiplierConfigKey& key, const std::string& groups) override;
  bool RemoveConfig(const ecn::HedgingMultiplierConfigKey& key, const std::string& groups) override;
  std::optional<int32_t> GetHedgingMultiplier(std::string_view group, const ecn::Symbol& symbol,
                                              uint64_t volume_ext) const override;

  // Whether the group patterns (comma-separated "+pattern" to include, "-pattern" to exclude, wildcards
  // '*' and '?', nothing trimmed) cover the group: some '+' item matches and no '-' item does. Items
  // without a sign or too short are logged and skipped.
  static bool IsGroupSupported(const char* group, const std::string& groups);

 private:
  // A rule as one group holds it. The patterns tell the rule apart from another rule of the same
  // interval that reached the group first, so removing one never takes the other out.
  struct Rule {
    ecn::HedgingMultiplierConfigKey key;
    std::string groups;
  };
  // Rules of disjoint intervals per symbol, so ordering by (symbol, minimum) is a strict order and the
  // one candidate for a volume is the last rule that starts at or below it.
  struct ByStart {
    using is_transparent = void;
    static bool Less(const ecn::HedgingMultiplierConfigKey& lhs, const ecn::HedgingMultiplierConfigKey& rhs) {
      if (lhs.symbol != rhs.symbol) return lhs.symbol < rhs.symbol;
      return lhs.min_volume_ext < rhs.min_volume_ext;
    }
    bool operator()(const Rule& lhs, const Rule& rhs) const { return Less(lhs.key, rhs.key); }
    bool operator()(const Rule& lhs, const ecn::HedgingMultiplierConfigKey& rhs) const { return Less(lhs.key, rhs); }
    bool operator()(const ecn::HedgingMultiplierConfigKey& lhs, const Rule& rhs) const { return Less(lhs, rhs.key); }
  };
  using KeySet = std::set<Rule, ByStart>;
  struct GroupEntry {
    KeySet per_symbol;
    KeySet all_symbols;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
  };

  static KeySet& SetOf(GroupEntry& entry, const ecn::HedgingMultiplierConfigKey& key) {
    return key.symbol.IsEmpty() ? entry.all_symbols : entry.per_symbol;
  }
  // The rule of `set` whose interval overlaps `key`'s and starts last, or end().
  static KeySet::const_iterator FindOverlap(const KeySet& set, const ecn::HedgingMultiplierConfigKey& key);
  static std::optional<int32_t> Find(const KeySet& set, const ecn::Symbol& symbol, uint64_t volume_ext);
  // After `removed` left `group`'s `set`: takes in the configuration's rules that it kept out.
  void Refill(const std::string& group, KeySet& set, const ecn::HedgingMultiplierConfigKey& removed);

  std::unordered_map<std::string, GroupEntry, NameHash, std::equal_to<>> group_configs_;
  std::shared_ptr<const IConfiguration> configuration_;
};

}  // namespace oxel::metatrader
