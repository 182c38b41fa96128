#include "oxel/core/timestamped_id.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <random>

namespace oxel::core {
namespace {

// The counter starts at a random point in each process. A gateway restarted within the second it was
// stopped or killed would otherwise hand out the ids of its previous run again, and an engine or a
// stored order could take a new order for an old one.
uint32_t FirstSequence() {
  try {
    std::random_device device;
    return static_cast<uint32_t>(device());
  } catch (const std::exception&) {
    // No entropy source: the monotonic clock's nanoseconds still differ from one start to the next.
    return static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace

uint64_t NewTimestampedId() {
  static std::atomic<uint32_t> counter{FirstSequence()};
  const uint32_t sequence = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto seconds = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return (static_cast<uint64_t>(seconds) << 32) | sequence;
}

}  // namespace oxel::core
