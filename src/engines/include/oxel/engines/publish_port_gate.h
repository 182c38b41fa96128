#pragma once

// The one door through which the engines' link threads call the publish port. The port's owner closes
// it before the port goes: Close waits for every call already inside and lets none begin after, so no
// link event, of whatever engine still lives (removed, never stopped, made late by a configuration
// change, or still logging out when the drain gave up), reaches a port that is being freed.

#include <atomic>
#include <cstdint>
#include <memory>

#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/engines/mt_event_publish_port.h"

namespace oxel::metatrader {

// Thread safety: Enter and Close may be called from any thread at once. A call entered through a pass
// keeps the port until the pass goes; a pass is released on the thread that took it. The gate is held
// by shared ownership by everything that may call through it, so it outlives the port it guards.
class PublishPortGate {
 public:
  // Leave to call the port through: the port while the pass lives, nothing once the gate closes.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->mutex_.unlock_shared();
    }

    explicit operator bool() const { return gate_ != nullptr; }
    IMtEventPublishPort* operator->() const { return &gate_->port_; }
    IMtEventPublishPort& operator*() const { return gate_->port_; }

   private:
    friend class PublishPortGate;
    explicit Pass(PublishPortGate* gate) : gate_(gate) {}
    PublishPortGate* gate_ = nullptr;
  };

  // `port` must live until Close has returned.
  explicit PublishPortGate(IMtEventPublishPort& port) : port_(port) {}
  PublishPortGate(const PublishPortGate&) = delete;
  PublishPortGate& operator=(const PublishPortGate&) = delete;

  // A pass for one call, or an empty one once the gate is closed or closing: the caller then drops
  // what it would have told the port. Costs two atomic operations on a line of the calling thread's
  // own, so the engines' I/O threads never bounce a line between them.
  [[nodiscard]] Pass Enter() {
    if (!mutex_.try_lock_shared()) return Pass();
    if (closed_.load(std::memory_order_relaxed)) {
      mutex_.unlock_shared();
      return Pass();
    }
    return Pass(this);
  }

  // Whether this is the gate of `port`.
  bool Guards(const IMtEventPublishPort& port) const { return &port == &port_; }

  // Waits until no call is inside and closes the gate for good. Calling it again does no harm. Must
  // not be called with a pass of this gate held on the calling thread.
  void Close() {
    mutex_.lock();
    closed_.store(true, std::memory_order_relaxed);
    mutex_.unlock();
  }

  // Close without waiting: from this call on no pass is given, and true once no call is inside any
  // more (the gate is then closed as by Close). False while a call is still inside: the caller asks
  // again, and may say meanwhile what it waits for (CountCallsInside). Same rule as Close for a pass
  // held on the calling thread.
  bool TryClose() {
    closed_.store(true, std::memory_order_seq_cst);
    if (!mutex_.try_lock()) return false;
    mutex_.unlock();
    return true;
  }

  // Calls inside the port at the moment of the look.
  int32_t CountCallsInside() const { return mutex_.CountReaders(); }

 private:
  IMtEventPublishPort& port_;
  threading::ReadMostlySharedMutex mutex_;
  // Set by Close under `mutex_` and by TryClose before it tries it, read under the shared lock; a
  // TryClose that got the lock has published it to every later pass as Close does.
  std::atomic<bool> closed_{false};
};

// A pass through `gate`; an empty one for no gate.
inline PublishPortGate::Pass EnterPublishPort(const std::shared_ptr<PublishPortGate>& gate) {
  return gate ? gate->Enter() : PublishPortGate::Pass();
}

}  // namespace oxel::metatrader
