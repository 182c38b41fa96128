#pragma once

// What the gateway configuration tests share: the fixture document, the settings a test deployment
// uses, and a model opened over a file the way the gateway opens it.

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "../config_store/fake_file_operations.h"
#include "oxel/config_store/configuration_file.h"
#include "oxel/core/memory_resource.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader::test_support {

// A document with every key of the gateway configuration (the STP endpoints aside).
inline constexpr char kFixture[] = OXEL_GATEWAY_CONFIG_FIXTURES "/gateway.json";

// The symbol the hedging rules are written for.
inline const ecn::Symbol kEurUsd("EURUSD");

inline ConfigurationSettings TestSettings() {
  return {"test configuration key phrase", "default.example.test", "slack phrase"};
}

// `file_operations` null: the real file system.
inline std::shared_ptr<Configuration> OpenConfiguration(
    const std::string& path, std::shared_ptr<configuration::IFileOperations> file_operations = nullptr,
    ConfigurationSettings settings = TestSettings()) {
  return std::make_shared<Configuration>(path, std::make_shared<memory::SynchronizedMemoryResource>(),
                                         std::move(settings), std::move(file_operations));
}

// The real file operations, except that the rename of a new content over the configuration file
// waits at a gate until the test opens it: a save held inside its file write. The rename then runs,
// or fails as a full disk would make it fail.
class GatedFileOperations final : public oxel::testing::ForwardingFileOperations {
 public:
  explicit GatedFileOperations(std::string path) : path_(std::move(path)) {}

  void Close(bool fail_the_held_rename) {
    std::lock_guard lock(mutex_);
    closed_ = true;
    fail_ = fail_the_held_rename;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    open_ = true;
    changed_.notify_all();
  }
  // True once a save waits at the closed gate; false when none came within `limit`.
  bool WaitForHeldSave(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_; });
  }

  bool Rename(const std::string& from, const std::string& to) override {
    if (to == path_) {
      std::unique_lock lock(mutex_);
      if (closed_) {
        held_ = true;
        open_ = false;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        held_ = false;
        if (fail_) return false;
      }
    }
    return ForwardingFileOperations::Rename(from, to);
  }

 private:
  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool open_ = false;
  bool held_ = false;
  bool fail_ = false;
};

// Runs `change` on a thread of its own until its save waits at the closed `gate` (the save then
// fails when `fail_the_save`), runs `lookups` on another thread meanwhile, then opens the gate.
// `looked_up` stays empty when the change never reached its file write or when the lookups did not
// finish while the save was held (they waited for it): a test fails instead of hanging.
template <typename Change, typename Lookups>
auto LookUpWhileASaveIsHeld(GatedFileOperations& gate, bool fail_the_save, Change change, Lookups lookups) {
  struct Outcome {
    std::optional<std::invoke_result_t<Lookups>> looked_up;
    bool changed = false;
  };
  Outcome outcome;
  gate.Close(fail_the_save);
  std::future<bool> changing = std::async(std::launch::async, [&] {
    oxel::testing::ScopedLogCapture quiet;
    return change();
  });
  if (gate.WaitForHeldSave(std::chrono::seconds(30))) {
    auto looking = std::async(std::launch::async, lookups);
    const bool finished = looking.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    gate.Open();
    if (finished) outcome.looked_up = looking.get();
  } else {
    gate.Open();
  }
  outcome.changed = changing.get();
  return outcome;
}

}  // namespace oxel::metatrader::test_support
