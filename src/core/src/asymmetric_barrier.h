#pragma once

#include <atomic>

namespace oxel::threading {

// The two sides of a store-then-look handshake in which one side runs often (a producer publishes,
// then looks whether the consumer sleeps) and the other rarely (the consumer announces its sleep, then
// looks for commands once more). Each side calls its barrier between its store and its look; then at
// least one of the two sees the other's store. The rare side pays for both: it makes every running
// thread of the process pass a full barrier (membarrier), so the frequent side needs none and keeps
// its stores flowing. Where the system lacks that, both sides fall back to a full fence.
class AsymmetricBarrier {
 public:
  // Registers the process for the barrier, if the system offers it. The registration may wait for
  // the system to pass a grace period (milliseconds, more under load): a user calls this when it is
  // set up, so that neither the first publication nor the first sleep pays for it.
  static void Prepare() { (void)Expedited(); }
  // The frequent side.
  static void Light() {
    if (Expedited()) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      FullFence();
    }
  }
  // The rare side: a system call of a few microseconds. False when the barrier could not be made
  // (the system call failed although the process is registered): the frequent side's store may then
  // go unseen, and the caller must not count on being woken by it.
  [[nodiscard]] static bool Heavy();

 private:
  // True once the process is registered for expedited membarrier; asked once.
  static bool Expedited() {
    static const bool expedited = Register();
    return expedited;
  }
  static bool Register();
  static void FullFence();
};

}  // namespace oxel::threading
