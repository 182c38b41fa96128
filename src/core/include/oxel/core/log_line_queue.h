#pragma once

// Log lines taken off the threads that write them: each thread formats its line into a buffer of its
// own, and one thread of the queue hands the lines to a writer (the sinks), one at a time, in the
// order they were logged.

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "oxel/core/logger.h"

namespace oxel::log {

// A line as the queue hands it to its writer: `text` holds `length` characters and a terminator, and
// one byte of room after the terminator, so that a line feed can take the terminator's place and a
// new terminator follow it.
struct QueuedLine {
  Severity severity = Severity::kInfo;
  bool verbose = false;
  char* text = nullptr;
  size_t length = 0;
};

// The prefix of an error or warning line: its format and the five values it takes.
struct LinePrefix {
  const char* format = nullptr;
  int32_t process_id = 0;
  int32_t thread_id = 0;
  const char* source_file = nullptr;
  int32_t source_line = 0;
  const char* function = nullptr;
};

struct LogLineQueueOptions {
  static constexpr size_t kThreadBufferSize = 256 * 1024;
  static constexpr std::chrono::microseconds kFullWait{20};

  // Bytes of each thread's buffer: rounded up to a power of two, and to at least twice the longest
  // line, so that a line always fits into an empty buffer.
  size_t thread_buffer_size = kThreadBufferSize;
  // How long a thread whose buffer is full waits for the writing thread to make room before the line
  // is dropped.
  std::chrono::nanoseconds full_wait = kFullWait;
};

// Lines queued by any thread and written by the queue's own thread.
//
// A thread's first line gives it a buffer of the queue's (reused from a thread that has ended when
// there is one, else the spare the queue's thread keeps ready); from then on a line costs its
// formatting, one copy and no allocation, never meets a page not yet in memory (a buffer's pages are
// written when it is made), and never waits for the writer unless its buffer is full. A full buffer
// makes the thread wait at most `full_wait`, then drops the line; the count of lines a thread dropped
// goes to the writer as a line of its own, "<n> log lines were dropped: the log buffer of thread <id>
// was full" (kWarning, not verbose), in front of the thread's next line (or once its lines are
// written, when the thread has ended or the queue stops).
//
// Order: lines are numbered when they are queued, and written in that order; so the lines of a thread
// keep their order, and a line logged before another one on any thread (a hand-off between the two
// threads included) is written first.
//
// Rounds: the queue's thread hands the writer the lines it finds in runs of at most kLinesPerRound
// and calls the round end after each run, before the run's lines count as written (their room is
// given back and Flush may return): a writer may gather a run's lines and write them out at its end
// (one system call for many lines).
//
// Crash: while a crash file is set, the crash handler writes the lines still queued into it
// (WriteQueuedLogLinesForCrash) before the process ends; the lines of the run being written count as
// still queued until its round end has returned.
//
// Thread safety: every operation may be called from any thread at any time. The writer runs on the
// queue's thread, and on a thread that logs after Stop began (its own line). The queue must not be
// destroyed on its own thread (from inside its writer).
class ILogLineQueue {
 public:
  using Writer = std::function<void(QueuedLine& line)>;
  using RoundEnd = std::function<void()>;
  static constexpr size_t kLinesPerRound = 256;

  // Stops the queue (see Stop).
  virtual ~ILogLineQueue() = default;

  // Formats a line (behind `prefix` when it is not null) on the calling thread and queues it. A line
  // whose formatting fails or yields nothing is dropped without a word, as the managers drop it.
  // Returns false, without reading `args`, when the caller must hand the line to its sinks itself: on
  // the queue's own thread (a line the writer logs), once Stop has begun, and on a thread that is
  // ending.
  virtual bool Append(Severity severity, bool verbose, const LinePrefix* prefix, const char* format,
                      va_list args) = 0;

  // Queues a line written from its fields (see DeferredLine): the fields are copied here, and the
  // queue's thread writes the text when it writes the line out (the crash handler, when the process
  // crashes first). Returns false as Append does, and when the fields are larger than a line may be:
  // the caller then writes the line itself.
  virtual bool AppendDeferred(Severity severity, bool verbose, const DeferredLine& line) = 0;

  // Returns once every line queued before the call has been written. Returns at once on the queue's
  // own thread and once the queue has stopped.
  virtual void Flush() = 0;

  // Writes every line queued before the call and ends the queue's thread; a line queued meanwhile is
  // written before Stop returns, by the queue's thread or by the thread that logs it. From then on
  // Append refuses lines. Idempotent.
  virtual void Stop() = 0;

  // The file descriptor (open for appending) that receives the queued lines, each followed by a line
  // feed, when the process crashes; -1 for none. The descriptor stays owned by the caller, who sets
  // -1 before closing it.
  virtual void SetCrashFile(int fd) = 0;
};

std::unique_ptr<ILogLineQueue> CreateLogLineQueue(ILogLineQueue::Writer writer,
                                                  const LogLineQueueOptions& options = LogLineQueueOptions(),
                                                  ILogLineQueue::RoundEnd round_end = nullptr);

// True on the thread of a log line queue (while it hands lines to its writer).
bool IsLogLineQueueThread();

// The crash handler's part: stops every queue's thread from writing more and writes the lines still
// queued into the queue's crash file, in order, each followed by a line feed (a deferred line's text
// written from its fields). A line the queue's thread was writing when the crash came may be written
// twice; none is lost. Async-signal-safe: takes no lock, allocates nothing and calls write(2),
// nanosleep(2) and the deferred lines' writing functions (which promise as much) only. The process must end afterwards:
// the queues write nothing more.
void WriteQueuedLogLinesForCrash();

}  // namespace oxel::log
