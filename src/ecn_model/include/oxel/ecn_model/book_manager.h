#pragma once

// The book manager answers which hedging multiplier applies to a client order: the login's own
// multiplier first, then the multiplier of the user's colour, then the group-configuration rules by
// MT5 group, symbol and volume. It also takes every change of these rules.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "oxel/ecn_model/hedging_multiplier.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

// Thread safety: none. Each command-processor worker owns one and uses it only on its own thread.
class IBookManager {
 public:
  virtual ~IBookManager() = default;

  // `volume_ext` in MT5 extended volume (1e8 per lot). None when no rule applies.
  virtual std::optional<int32_t> GetHedgingMultiplier(uint64_t login, uint32_t colour, const Symbol& symbol,
                                                      uint64_t volume_ext, std::string_view group) const = 0;
  // An MT5 group was added or changed: it takes the group-configuration rules that cover it.
  virtual bool AddOrUpdateGroup(const std::string& group) = 0;
  virtual bool DeleteGroup(const std::string& group) = 0;
  // Colour rules.
  virtual bool AddOrUpdate(uint32_t colour, int32_t multiplier) = 0;
  // Removes the group-configuration rule of this symbol and interval (see
  // MakeHedgingMultiplierConfigKey for the volumes).
  virtual bool Delete(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
                      uint64_t max_volume_ext, const std::string& groups) = 0;
  virtual bool Delete(uint32_t colour) = 0;
  // Login rules; login 0 is refused.
  virtual bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) = 0;
  virtual bool RemoveHedgingMultiplierPerLogin(uint64_t login) = 0;
  // Adds a group-configuration rule (see MakeHedgingMultiplierConfigKey for the volumes).
  virtual bool Add(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
                   uint64_t max_volume_ext, const std::string& groups, int32_t multiplier) = 0;
};

// The rules over a colour table and a group-configuration collection that it shares with nobody else
// once given, and a login table of its own. Either table may be missing: without a colour table the
// colour step is passed over; without a collection the group step gives none.
class BookManager : public IBookManager {
 public:
  BookManager(std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours,
              std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs);
  ~BookManager() override;
  BookManager(const BookManager&) = delete;
  BookManager& operator=(const BookManager&) = delete;

  std::optional<int32_t> GetHedgingMultiplier(uint64_t login, uint32_t colour, const Symbol& symbol,
                                              uint64_t volume_ext, std::string_view group) const override;
  bool AddOrUpdateGroup(const std::string& group) override;
  bool DeleteGroup(const std::string& group) override;
  bool AddOrUpdate(uint32_t colour, int32_t multiplier) override;
  bool Delete(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
              uint64_t max_volume_ext, const std::string& groups) override;
  bool Delete(uint32_t colour) override;
  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) override;
  bool RemoveHedgingMultiplierPerLogin(uint64_t login) override;
  bool Add(const Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
           uint64_t max_volume_ext, const std::string& groups, int32_t multiplier) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

std::shared_ptr<IBookManager> CreateBookManager(
    std::shared_ptr<IHedgingMultiplierByColour> hedging_multipliers_by_colours,
    std::shared_ptr<IHedgingMultiplierConfigCollection> hedging_multiplier_configs);

}  // namespace oxel::ecn
