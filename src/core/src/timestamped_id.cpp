#include "oxel/core/timestamped_id.h"

#include <atomic>
#include <ctime>

namespace oxel::core {

uint64_t NewTimestampedId() {
  static std::atomic<uint32_t> counter{0};
  const uint32_t sequence = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto seconds = static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)));
  return (static_cast<uint64_t>(seconds) << 32) | sequence;
}

}  // namespace oxel::core
