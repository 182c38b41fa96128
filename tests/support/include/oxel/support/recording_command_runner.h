#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "oxel/platform/command_runner.h"

namespace oxel::testing {

// A command runner that runs nothing: it records every argument vector and answers through a
// responder (every command succeeds with no output when there is none). Thread safe.
class RecordingCommandRunner final : public platform::ICommandRunner {
 public:
  using Responder = std::function<uint32_t(const std::vector<std::string>& argv, platform::CommandResult* result)>;

  explicit RecordingCommandRunner(Responder responder = {}) : responder_(std::move(responder)) {}

  uint32_t Run(const std::vector<std::string>& argv, platform::CommandResult* result) override {
    std::lock_guard lock(mutex_);
    commands_.push_back(argv);
    *result = platform::CommandResult{};
    if (responder_) return responder_(argv, result);
    result->exit_status = 0;
    return 0;
  }

  std::vector<std::vector<std::string>> Commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  mutable std::mutex mutex_;
  Responder responder_;
  std::vector<std::vector<std::string>> commands_;
};

}  // namespace oxel::testing
