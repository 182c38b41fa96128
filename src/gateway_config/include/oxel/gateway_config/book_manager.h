#pragma once

// The book manager that each command-processor worker holds: the hedging-multiplier rules of the
// gateway configuration, copied when it is built and then kept up to date by the rule changes that the
// worker receives.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oxel/ecn_model/book_manager.h"
#include "oxel/gateway_config/configuration.h"

namespace oxel::metatrader {

// Thread safety: none; one worker builds it and uses it on its own thread. Building it reads the
// configuration through its getters only.
class BookManager final : public ecn::IBookManager {
 public:
  // Takes the configuration's colour and login rules, then adds every group of `group_names` with the
  // group-configuration rules that cover it. Without a configuration the rules stay empty (logged).
  BookManager(const std::vector<std::string>& group_names, std::shared_ptr<const IConfiguration> configuration);
  ~BookManager() override;
  BookManager(const BookManager&) = delete;
  BookManager& operator=(const BookManager&) = delete;

  std::optional<int32_t> GetHedgingMultiplier(uint64_t login, uint32_t colour, const ecn::Symbol& symbol,
                                              uint64_t volume_ext, std::string_view group) const override;
  bool AddOrUpdateGroup(const std::string& group) override;
  bool DeleteGroup(const std::string& group) override;
  bool AddOrUpdate(uint32_t colour, int32_t multiplier) override;
  bool Delete(const ecn::Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
              uint64_t max_volume_ext, const std::string& groups) override;
  bool Delete(uint32_t colour) override;
  bool AddOrUpdateHedgingMultiplierPerLogin(uint64_t login, int32_t multiplier) override;
  bool RemoveHedgingMultiplierPerLogin(uint64_t login) override;
  bool Add(const ecn::Symbol& symbol, uint64_t min_volume, uint64_t max_volume, uint64_t min_volume_ext,
           uint64_t max_volume_ext, const std::string& groups, int32_t multiplier) override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::metatrader
