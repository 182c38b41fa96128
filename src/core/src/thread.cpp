/*
 * Runs a caller's body on an operating system thread that is created at once but held at a gate.
 * The constructor returns after the new thread has published its id; Start then opens the gate,
 * once per object. Join and Detach open it too if the body is not running, so that a thread never
 * started can still end. Cancellation is cooperative: the body has to look at its token.
 */
#include "oxel/core/thread.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "oxel/core/crash_dump.h"
#include "oxel/core/event_win.h"
#include "oxel/core/logger.h"
#include "oxel/platform/process.h"

namespace oxel::threading {

// Everything the running thread touches lives here, owned jointly by the Thread object and the thread
// itself: a body that destroys or detaches its own Thread leaves the thread nothing freed to touch.
struct Thread::State {
  Event_Win gate_;
  ThreadBody thread_body_;
  void* context_ = nullptr;
  CancellationToken cancellation_token_{0};
  std::atomic<bool> is_running_{false};
  // Zero means that the thread has not published its id yet.
  std::atomic<int32_t> os_thread_id_{0};
};

Thread::Thread(ThreadBody thread_body, void* context) : state_(std::make_shared<State>()) {
  state_->thread_body_ = std::move(thread_body);
  state_->context_ = context;
  // Body and context must be stored before this line, as the thread reads them without a lock. It
  // receives its own copy of the shared pointer.
  thread_ = std::thread(&Thread::Run, state_);
  InitializeThreadId();
}

Thread::~Thread() {
  Cancel();
  // Joining itself would throw out of a destructor; a thread that lets go of its own object ends on
  // its own instead.
  if (IsCurrentThread()) {
    Detach();
  } else {
    Join();
  }
}

void Thread::Run(const std::shared_ptr<State>& state) {
  // Declared first, so it is destroyed last, on the early return as well.
  const ThreadCryptoStateRelease crypto_state_release;
  State& s = *state;
  s.os_thread_id_.store(platform::CurrentThreadId());
  s.os_thread_id_.notify_all();

  const ThreadBody& thread_body_ = s.thread_body_;
  if (OXEL_CHECK_FAILED(!thread_body_)) return;
  s.gate_.Wait();
  core::RunGuarded([&] { thread_body_(s.context_, &s.cancellation_token_); });
  s.is_running_ = false;
}

void Thread::InitializeThreadId() {
  thread_id_str_[0] = '\0';
  if (OXEL_CHECK_FAILED(thread_.get_id() == std::thread::id())) return;
  // Blocks while the value is still 0, so IsCurrentThread has a real id to compare once
  // construction ends.
  state_->os_thread_id_.wait(0);
  const std::string str = std::to_string(state_->os_thread_id_.load());
  thread_id_ = std::strtoull(str.c_str(), nullptr, 10);
  if (str.length() >= sizeof(thread_id_str_)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "str.length() >= _countof(thread_id_str_)");
    return;
  }
  std::memcpy(thread_id_str_, str.c_str(), str.length() + 1);
}

bool Thread::Start() {
  const ThreadBody& thread_body_ = state_->thread_body_;
  if (OXEL_CHECK_FAILED(!thread_body_)) return false;
  if (OXEL_CHECK_FAILED(!can_start_.exchange(false))) return false;
  std::atomic<bool>& is_running_ = state_->is_running_;
  if (OXEL_CHECK_FAILED(is_running_.exchange(true))) return false;
  state_->gate_.SetEvent();
  return true;
}

void Thread::Join() {
  can_start_ = false;
  // A body that was never started runs now; coming from the destructor, it finds its token already
  // set.
  if (!state_->is_running_) state_->gate_.SetEvent();
  if (thread_.joinable()) thread_.join();
}

void Thread::Detach() {
  can_start_ = false;
  if (!state_->is_running_) state_->gate_.SetEvent();
  if (thread_.joinable()) thread_.detach();
}

void Thread::Cancel() { state_->cancellation_token_ = 1; }

bool Thread::IsCancelled() const { return state_->cancellation_token_ != 0; }

bool Thread::IsRunning() const { return state_->is_running_; }

bool Thread::IsCurrentThread() const {
  return thread_id_ == static_cast<uint64_t>(platform::CurrentThreadId());
}

// OpenSSL keeps this state per thread, so the call affects only the thread that makes it.
void ReleaseThreadCryptoState() { OPENSSL_thread_stop(); }

}  // namespace oxel::threading
