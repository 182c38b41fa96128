#include "oxel/core/event_win.h"

namespace oxel::threading {

// Notifies under the lock: a released waiter may destroy the event (a thread that lets go of its own
// object), and must not do so while this call still touches it.
void Event_Win::SetEvent() {
  std::lock_guard lock(mutex_);
  signalled_ = true;
  condition_.notify_all();
}

void Event_Win::Wait() {
  std::unique_lock lock(mutex_);
  condition_.wait(lock, [this] { return signalled_; });
}

bool Event_Win::IsSet() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

}  // namespace oxel::threading
