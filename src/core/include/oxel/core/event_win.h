#pragma once

#include <condition_variable>
#include <mutex>

#include "oxel/core/non_copyable.h"

namespace oxel::threading {

// A manual-reset event, created unsignalled: once set it stays set and releases every waiter, present
// and future. Used as the start gate of a Thread.
// Thread safety: any thread may set and wait at once.
class Event_Win : core::NonCopyable {
 public:
  Event_Win() = default;
  ~Event_Win() = default;

  void SetEvent();
  // Returns once the event is set; at once when it already is.
  void Wait();
  bool IsSet() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  bool signalled_ = false;
};

}  // namespace oxel::threading
