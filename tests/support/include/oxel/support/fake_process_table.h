#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "oxel/platform/process_table.h"

namespace oxel::testing {

// A process table whose parent has a given name (or that answers with a given error), and that counts
// the questions. Thread safe.
class FakeProcessTable final : public platform::IProcessTable {
 public:
  explicit FakeProcessTable(std::string parent_name, uint32_t error = 0)
      : parent_name_(std::move(parent_name)), error_(error) {}

  uint32_t GetParentProcessName(std::string* name) override {
    ++calls_;
    if (error_ != 0) return error_;
    *name = parent_name_;
    return 0;
  }

  int calls() const { return calls_; }

 private:
  const std::string parent_name_;
  const uint32_t error_;
  std::atomic<int> calls_{0};
};

}  // namespace oxel::testing
