#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "oxel/support/temp_dir.h"

namespace oxel::testing {

// The folder of a death test whose statement runs in a fresh run of the test binary ("threadsafe"
// style): the parent makes it and hands it to the child through the environment variable `variable`,
// and the child, running the test from its start, takes the parent's instead of making its own.
class DeathTestFolder {
 public:
  explicit DeathTestFolder(const char* variable) : variable_(variable) {
    if (const char* inherited = std::getenv(variable)) {
      path_ = inherited;  // the child
      return;
    }
    temp_ = std::make_unique<TempDir>();
    path_ = temp_->path();
    ::setenv(variable, path_.c_str(), 1);
  }
  ~DeathTestFolder() {
    if (temp_) ::unsetenv(variable_.c_str());
  }
  DeathTestFolder(const DeathTestFolder&) = delete;
  DeathTestFolder& operator=(const DeathTestFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::string variable_;
  std::filesystem::path path_;
  std::unique_ptr<TempDir> temp_;
};

}  // namespace oxel::testing
