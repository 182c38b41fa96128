#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oxel::platform {

// What a finished command left: its exit status (128 + the signal when a signal ended it) and what it
// wrote to standard output and standard error together, cut at kMaxCommandOutput bytes.
struct CommandResult {
  int exit_status = -1;
  std::string output;
};

inline constexpr size_t kMaxCommandOutput = 64 * 1024;

// Runs a program with an argument vector and waits for it to end. No shell is involved: every
// argument reaches the program as it stands, whatever characters it holds.
// Thread safety: Run may be called from any thread at any time.
class ICommandRunner {
 public:
  virtual ~ICommandRunner() = default;
  // Runs `argv[0]`, looked up on PATH, with `argv` as its arguments, standard input from /dev/null and
  // the signals in their default dispositions. Returns 0 once the program has ended (`result` tells
  // how), or the errno that kept it from starting or from being waited for (EINVAL for an empty argv).
  virtual uint32_t Run(const std::vector<std::string>& argv, CommandResult* result) = 0;
};

// The runner of the system: posix_spawnp.
std::shared_ptr<ICommandRunner> CreateCommandRunner();

}  // namespace oxel::platform
