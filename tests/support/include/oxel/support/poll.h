#pragma once

// Waiting for a state that another thread brings about and that the test has no event of its own for.

#include <chrono>
#include <thread>

namespace oxel::testing {

// Looks at `predicate` every millisecond until it holds; false once `timeout` has passed without it.
// The timeout only turns a hang into a failure: a passing test never waits for it.
template <typename Predicate>
bool PollUntil(Predicate&& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace oxel::testing
