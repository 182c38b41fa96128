#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "oxel/core/non_copyable.h"

namespace oxel::threading {

// The stop flag of a thread: 0 means go on, anything else means stop. The owner sets it; the body
// only reads it, from its own thread, so it is an atomic.
using CancellationToken = std::atomic<uint8_t>;

// What a Thread runs: (context, the thread's token). A body that can run long polls the token.
using ThreadBody = std::function<void(void* context, const CancellationToken* cancellation_token)>;

// A worker thread that exists from construction on but waits at a start gate until Start. Its body runs
// once, as a guarded region: an exception or a fatal signal in it writes a crash dump and ends the
// process. After the body the thread releases its crypto library state (ReleaseThreadCryptoState).
// The thread's bookkeeping is shared with the running thread, so a body may destroy (or
// detach) its own Thread object.
// Thread safety: Start may race with itself (exactly one call wins); the other operations belong to
// the owner. The numeric id is fixed at construction and may be read from any thread.
class Thread : core::NonCopyable {
 public:
  static constexpr uint64_t kUnknownThreadId = ~uint64_t{0};

  // Creates the operating-system thread, held at the gate; throws std::system_error when the system
  // cannot create it.
  Thread(ThreadBody thread_body, void* context);
  // Sets the token and joins: a thread that never started runs its body once, with the token set.
  ~Thread();

  // Lets the body run; false (and a check line) without a body or when already started or joined.
  bool Start();
  // Forbids a later start, lets a never-started thread run its body once, and waits for it to end.
  // Throws std::system_error (resource deadlock would occur) when called on the thread itself.
  void Join();
  // Like Join, but lets the thread end on its own instead of waiting; for a thread that must let go
  // of itself.
  void Detach();

  // Sets the token that the body polls.
  void Cancel();
  bool IsCancelled() const;
  bool IsRunning() const;
  // True on the thread that this object runs.
  bool IsCurrentThread() const;

  // The kernel's id of the thread (the id its log lines carry), and the same as decimal text.
  uint64_t GetThreadId() const { return thread_id_; }
  const char* GetThreadIdString() const { return thread_id_str_; }

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  void InitializeThreadId();

  std::shared_ptr<State> state_;
  std::thread thread_;
  uint64_t thread_id_ = kUnknownThreadId;
  char thread_id_str_[32] = {};
  std::atomic<bool> can_start_{true};
};

// Releases the crypto library's state of the calling thread (its random generators, its error queue).
// The library's own release at thread exit runs from the destructor of one thread-local slot and reads
// that state from other slots, which the C library may have cleared already, depending on the order
// the slots were made in: the state of every thread that used the library and ends would then be
// lost. So every thread the gateway starts calls this as its last step, after which the thread must
// not use the crypto library. Harmless on a thread that never used it.
void ReleaseThreadCryptoState();

// Declared as the first local of a thread body, so that it goes last: releases the thread's crypto
// library state (ReleaseThreadCryptoState) however the body ends.
class ThreadCryptoStateRelease : core::NonCopyable {
 public:
  ThreadCryptoStateRelease() = default;
  ~ThreadCryptoStateRelease() { ReleaseThreadCryptoState(); }
};

}  // namespace oxel::threading
