#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "oxel/core/spin_lock.h"

namespace oxel::metatrader {

// The current snapshot of a value that many threads read and that one writer at a time replaces as a
// whole (read-copy-update). A reader never waits and never writes a cache line that a reader on
// another thread writes: it counts itself in on a counter of its own thread slot, reads the current
// pointer and uses that snapshot until it leaves. A writer swaps the next snapshot in with one atomic
// exchange, and frees the one it replaced only once every reader that could still see it has left.
//
// Thread safety: Read on any thread at any time, also nested; Publish from one thread at a time (the
// caller serialises writers), never from inside a read on the same thread (it would wait for itself).
template <typename T>
class PublishedSnapshot {
  struct alignas(64) Slot {
    // Readers in, by the phase they read when they came in.
    std::atomic<int32_t> readers[2] = {0, 0};
  };

 public:
  // A reader's hold on one snapshot: the snapshot stays alive and unchanged until it is destroyed.
  // Destroy it on the thread that made it.
  class Reader {
   public:
    explicit Reader(const PublishedSnapshot& owner) noexcept : slot_(owner.slots_[threading::ThisThreadSlot()]) {
      phase_ = owner.phase_.load(std::memory_order_seq_cst);
      slot_.readers[phase_].fetch_add(1, std::memory_order_seq_cst);
      // Loaded after the count went up: a writer that misses this reader swapped before this load.
      value_ = owner.current_.load(std::memory_order_seq_cst);
    }
    ~Reader() { slot_.readers[phase_].fetch_sub(1, std::memory_order_release); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }

   private:
    Slot& slot_;
    uint32_t phase_;
    const T* value_;
  };

  explicit PublishedSnapshot(std::unique_ptr<const T> first) : current_(first.release()) {}
  ~PublishedSnapshot() { delete current_.load(std::memory_order_acquire); }
  PublishedSnapshot(const PublishedSnapshot&) = delete;
  PublishedSnapshot& operator=(const PublishedSnapshot&) = delete;

  Reader Read() const noexcept { return Reader(*this); }

  // Makes `next` the snapshot that readers see from now on; returns once no reader holds the one it
  // replaced, which it then frees.
  void Publish(std::unique_ptr<const T> next) {
    std::unique_ptr<const T> replaced(current_.exchange(next.release(), std::memory_order_seq_cst));
    // A reader counts itself under the phase it read, which may be stale by the time it counts: wait
    // for both phases to drain once. Flipping the phase first sends new readers to the other counter,
    // so the one waited for only ever falls.
    for (int round = 0; round < 2; ++round) {
      const uint32_t draining = phase_.load(std::memory_order_relaxed);
      phase_.store(draining ^ 1u, std::memory_order_seq_cst);
      for (const Slot& slot : slots_) {
        for (int round = 0; slot.readers[draining].load(std::memory_order_seq_cst) != 0; ++round) {
          threading::BackOff(round);
        }
      }
    }
  }

 private:
  std::atomic<const T*> current_;
  std::atomic<uint32_t> phase_{0};
  mutable Slot slots_[threading::kThreadSlots];
};

}  // namespace oxel::metatrader
