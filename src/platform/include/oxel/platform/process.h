#pragma once

#include <cstdint>
#include <string>

namespace oxel::platform {

// Identifiers the log lines carry: the process id and the kernel's id of the calling thread.
int32_t CurrentProcessId();
int32_t CurrentThreadId();

// Full path of the running executable. Reads /proc/self/exe unless a test has set a path of its own;
// empty when the path cannot be read.
std::string ExecutablePath();

// Replaces the executable path that ExecutablePath() reports, for tests; an empty path restores the
// real one. Returns the override that was in force.
std::string SetExecutablePathForTests(std::string path);

}  // namespace oxel::platform
