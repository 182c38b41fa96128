#include "oxel/core/log_line_queue.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "oxel/core/prefetch.h"
#include "oxel/core/thread.h"
#include "oxel/platform/process.h"
#include "write_all.h"

// Everything WriteQueuedLogLinesForCrash reaches runs inside a signal handler, possibly on a thread
// interrupted inside malloc or holding a lock: it reads lock-free atomics and the buffers, and calls
// write, nanosleep, gettid and the deferred lines' writing functions (async-signal-safe by contract)
// only.

namespace oxel::log {
namespace {

enum class EntryKind : uint8_t { kLine = 1, kPadding = 2, kDeferred = 3 };

// A thread's buffer holds entries: this header, then the line's text, its terminator and one spare
// byte, padded to kEntryAlignment. A deferred line's entry holds its writing function and its fields
// in place of the text. A padding entry fills the end of the buffer when the next line does not fit
// before it; the line follows at the buffer's start.
struct EntryHeader {
  uint64_t sequence;
  uint32_t size;  // bytes of the whole entry; a multiple of kEntryAlignment
  uint32_t length;  // of the text, or of a deferred line's function and fields
  int32_t severity;
  EntryKind kind;
  uint8_t verbose;
  uint8_t unused[10];
};
// Entries start at multiples of the header's size, so that the room left at the buffer's end, when
// there is any, always takes a padding entry's header.
constexpr size_t kEntryAlignment = sizeof(EntryHeader);
static_assert(sizeof(EntryHeader) == 32);

constexpr size_t EntrySize(size_t length) {
  return (sizeof(EntryHeader) + length + 2 + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment;
}
constexpr size_t kLongestEntry = EntrySize(kMaxLineLength);

// The text of a deferred line's entry (its writing function, then its fields) in `text`; its length.
size_t WriteDeferredEntry(const char* body, size_t length, char* text, size_t room) {
  DeferredLine line;
  std::memcpy(&line.write, body, sizeof(line.write));
  line.fields = body + sizeof(line.write);
  line.size = length - sizeof(line.write);
  return WriteDeferredLine(line, text, room);
}

// A thread's next line is fetched this far ahead: a request's or a report's copied fields fill about
// four cache lines.
constexpr uint64_t kCacheLine = 64;
constexpr uint64_t kLinesFetchedAhead = 4;

constexpr uint64_t kNoStopTarget = ~uint64_t{0};
// The writing thread looks for lines this often while it has had work lately, and backs off to the
// longer interval when it has none; a thread whose buffer fills past its half wakes it at once.
constexpr std::chrono::milliseconds kMinPollInterval{1};
constexpr std::chrono::milliseconds kMaxPollInterval{10};
// How long the crash handler lets the writing thread finish the line it is writing.
constexpr int kCrashWaitSteps = 100;
constexpr long kCrashWaitStepNs = 1'000'000;
// How long a thread that logs while the queue stops waits for the queue's thread to write what was
// queued before, so that its own line, written at once, comes after them.
constexpr std::chrono::seconds kStopWait{1};

constexpr const char* kDropReportFormat = "%llu log lines were dropped: the log buffer of thread %d was full";

int FormatDropReport(char* text, size_t size, uint64_t dropped, int32_t thread_id) {
  const int length = std::snprintf(text, size, kDropReportFormat, static_cast<unsigned long long>(dropped), thread_id);
  return length < 0 ? 0 : std::min(length, static_cast<int>(size) - 2);
}

// A ring of entries that one thread fills and the queue's thread empties. Positions count bytes from
// the buffer's start and only grow; an entry starts at a position's remainder by the capacity.
//
// Its pages are written once when it is made: a page's first write costs a page fault (about 20 us on
// a virtual machine), and a line must not pay it.
struct alignas(64) ThreadBuffer {
  explicit ThreadBuffer(size_t size)
      : capacity(size), data(static_cast<char*>(::operator new(size, std::align_val_t{64}))) {
    std::memset(data, 0, capacity);
  }
  ~ThreadBuffer() { ::operator delete(data, std::align_val_t{64}); }
  ThreadBuffer(const ThreadBuffer&) = delete;
  ThreadBuffer& operator=(const ThreadBuffer&) = delete;

  char* At(uint64_t position) const { return data + (position & (capacity - 1)); }
  EntryHeader HeaderAt(uint64_t position) const {
    EntryHeader header;
    std::memcpy(&header, At(position), sizeof(header));
    return header;
  }

  const size_t capacity;  // a power of two
  char* const data;

  // The filling thread's side.
  alignas(64) std::atomic<uint64_t> head{0};  // end of the published entries
  uint64_t known_tail = 0;                    // the tail as the filling thread last read it
  std::atomic<uint64_t> dropped{0};           // lines dropped and not yet reported
  std::atomic<int32_t> dropping_thread{0};

  // The queue's thread's side.
  alignas(64) std::atomic<uint64_t> tail{0};  // end of the entries written out

  // A thread owns the buffer while in_use is set; a thread that ends hands it back for the next one.
  alignas(64) std::atomic<bool> in_use{true};
  std::atomic<bool> queue_gone{false};
  std::atomic<ThreadBuffer*> next{nullptr};
};

// Set on the thread of a queue: the lines that thread logs are written at once by its caller.
thread_local const void* t_writing_for = nullptr;
// Set once this thread's buffers have been handed back at its end.
thread_local bool t_ending = false;

// The buffers this thread fills, one per queue it logs to (the few latest queues).
class ThreadBuffers {
 public:
  ~ThreadBuffers() {
    t_ending = true;
    for (Entry& entry : entries_) Release(entry);
  }

  ThreadBuffer* Find(uint64_t queue_id) const {
    for (const Entry& entry : entries_) {
      if (entry.queue_id == queue_id) return entry.buffer.get();
    }
    return nullptr;
  }

  void Add(uint64_t queue_id, std::shared_ptr<ThreadBuffer> buffer) {
    Entry* victim = nullptr;
    for (Entry& entry : entries_) {
      if (!entry.buffer || entry.buffer->queue_gone.load(std::memory_order_relaxed)) {
        victim = &entry;
        break;
      }
    }
    if (!victim) {
      victim = &entries_[next_victim_];
      next_victim_ = (next_victim_ + 1) % entries_.size();
    }
    Release(*victim);
    victim->queue_id = queue_id;
    victim->buffer = std::move(buffer);
  }

 private:
  struct Entry {
    uint64_t queue_id = 0;
    std::shared_ptr<ThreadBuffer> buffer;
  };

  static void Release(Entry& entry) {
    if (entry.buffer) entry.buffer->in_use.store(false, std::memory_order_release);
    entry = Entry{};
  }

  std::array<Entry, 4> entries_;
  size_t next_victim_ = 0;
};
thread_local ThreadBuffers t_buffers;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

using core::detail::WriteAll;

// Lines written to a file descriptor through a buffer on the (alternate) signal stack.
class CrashLineWriter {
 public:
  explicit CrashLineWriter(int fd) : fd_(fd) {}
  ~CrashLineWriter() { Flush(); }
  CrashLineWriter(const CrashLineWriter&) = delete;
  CrashLineWriter& operator=(const CrashLineWriter&) = delete;

  void Line(const char* text, size_t length) {
    if (length + 1 > sizeof(buffer_) - used_) Flush();
    if (length + 1 > sizeof(buffer_)) {
      WriteAll(fd_, text, length);
      WriteAll(fd_, "\n", 1);
      return;
    }
    std::memcpy(buffer_ + used_, text, length);
    buffer_[used_ + length] = '\n';
    used_ += length + 1;
  }

 private:
  void Flush() {
    WriteAll(fd_, buffer_, used_);
    used_ = 0;
  }

  int fd_;
  size_t used_ = 0;
  char buffer_[4096];
};

class LogLineQueue;

// The queues the crash handler empties, and whether it has begun.
constexpr size_t kCrashSlots = 64;
std::atomic<LogLineQueue*> g_crash_queues[kCrashSlots];
std::atomic<bool> g_crash_draining{false};
static_assert(std::atomic<LogLineQueue*>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

std::atomic<uint64_t> g_next_queue_id{1};

class LogLineQueue final : public ILogLineQueue {
 public:
  LogLineQueue(Writer writer, const LogLineQueueOptions& options, RoundEnd round_end)
      : id_(g_next_queue_id.fetch_add(1, std::memory_order_relaxed)),
        writer_(std::move(writer)),
        round_end_(std::move(round_end)),
        capacity_(std::bit_ceil(std::max(options.thread_buffer_size, 2 * kLongestEntry))),
        full_wait_(std::max(options.full_wait, std::chrono::nanoseconds::zero())) {
    for (size_t slot = 0; slot < kCrashSlots; ++slot) {
      LogLineQueue* expected = nullptr;
      if (g_crash_queues[slot].compare_exchange_strong(expected, this)) {
        crash_slot_ = static_cast<int>(slot);
        break;
      }
    }
    thread_ = std::thread([this] { Run(); });
  }

  ~LogLineQueue() override {
    Stop();
    if (crash_slot_ >= 0) {
      g_crash_queues[crash_slot_].store(nullptr);
      // The crash handler may be reading this queue: the process ends before it is released.
      while (g_crash_draining.load()) ::pause();
    }
    std::lock_guard lock(buffers_mutex_);
    for (const std::shared_ptr<ThreadBuffer>& buffer : buffers_) buffer->queue_gone.store(true, std::memory_order_relaxed);
  }

  bool Append(Severity severity, bool verbose, const LinePrefix* prefix, const char* format, va_list args) override {
    ThreadBuffer* buffer = BufferForLine();
    if (!buffer) return false;
    char text[kLineBufferSize];
    const int length = prefix ? FormatPrefixedLine(text, prefix->format, prefix->process_id, prefix->thread_id,
                                                   prefix->source_file, prefix->source_line, prefix->function,
                                                   format, args)
                              : FormatLine(text, format, args);
    if (length <= 0) return true;
    QueueOrCountDrop(*buffer, {severity, verbose, EntryKind::kLine, {text, static_cast<size_t>(length)}, {}});
    return true;
  }

  bool AppendDeferred(Severity severity, bool verbose, const DeferredLine& line) override {
    if (!line.write || sizeof(line.write) + line.size > kMaxLineLength) return false;
    ThreadBuffer* buffer = BufferForLine();
    if (!buffer) return false;
    const std::string_view write(reinterpret_cast<const char*>(&line.write), sizeof(line.write));
    const std::string_view fields(static_cast<const char*>(line.fields), line.size);
    QueueOrCountDrop(*buffer, {severity, verbose, EntryKind::kDeferred, write, fields});
    return true;
  }

  void Flush() override {
    if (t_writing_for == this) return;
    const uint64_t target = next_sequence_.load();
    std::unique_lock lock(wake_mutex_);
    const auto done = [&] { return thread_done_ || written_.load(std::memory_order_acquire) >= target; };
    if (done()) return;
    wake_requested_ = true;
    wake_.notify_one();
    written_changed_.wait(lock, done);
  }

  void Stop() override {
    if (t_writing_for == this) return;  // the queue's thread cannot wait for itself
    std::lock_guard stop_lock(stop_mutex_);
    if (!thread_.joinable()) return;
    // See Queue: a line numbered before the target is the thread's to write, any later one its
    // caller's.
    stopping_.store(true);
    stop_target_.store(next_sequence_.load(), std::memory_order_release);
    {
      std::lock_guard lock(wake_mutex_);
      wake_requested_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void SetCrashFile(int fd) override { crash_fd_.store(fd); }

  void WriteQueuedForCrash(pid_t crashing_thread) {
    const int fd = crash_fd_.load();
    if (fd < 0) return;
    // The queue's thread writes no further line now; the one it may be writing is let finish, unless
    // it is the line that crashed.
    if (writer_thread_.load() != crashing_thread) {
      for (int step = 0; step < kCrashWaitSteps && writing_.load() && !parked_.load(); ++step) {
        timespec pause{0, kCrashWaitStepNs};
        ::nanosleep(&pause, nullptr);
      }
    }
    // Threads still running may go on queueing: the lines numbered from here on are left out, so
    // that this ends.
    const uint64_t limit = next_sequence_.load();
    CrashLineWriter out(fd);
    for (;;) {
      ThreadBuffer* first = nullptr;
      uint64_t first_tail = 0;
      EntryHeader first_header{};
      for (ThreadBuffer* buffer = first_buffer_.load(); buffer; buffer = buffer->next.load()) {
        uint64_t tail = buffer->tail.load();
        const uint64_t head = buffer->head.load();
        if (tail == head) continue;
        EntryHeader header = buffer->HeaderAt(tail);
        if (header.kind == EntryKind::kPadding) {
          tail += header.size;
          if (tail == head) continue;
          header = buffer->HeaderAt(tail);
        }
        if (header.sequence >= limit) continue;
        if (!first || header.sequence < first_header.sequence) {
          first = buffer;
          first_tail = tail;
          first_header = header;
        }
      }
      if (!first) return;
      const char* body = first->At(first_tail) + sizeof(EntryHeader);
      if (first_header.kind == EntryKind::kDeferred) {
        char text[kMaxDeferredLineLength + 1];
        const size_t length = WriteDeferredEntry(body, first_header.length, text, sizeof(text));
        if (length > 0) out.Line(text, length);
      } else {
        out.Line(body, first_header.length);
      }
      first->tail.store(first_tail + first_header.size);
    }
  }

 private:
  // An entry as a line's thread queues it: its body is the two pieces one after the other.
  struct NewEntry {
    Severity severity;
    bool verbose;
    EntryKind kind;
    std::string_view first;
    std::string_view second;
  };

  // Where the queue's thread stands in a buffer during one round.
  struct Cursor {
    ThreadBuffer* buffer;
    uint64_t tail;
    uint64_t head;
    EntryHeader front;  // the header at tail, past any padding, while tail != head
  };

  // The calling thread's buffer, ready for its next line; null when the caller must write the line
  // itself.
  ThreadBuffer* BufferForLine() {
    if (t_writing_for == this) return nullptr;
    if (stopping_.load(std::memory_order_acquire)) {
      WaitUntilStopped();
      WriteDropsOfThisThread();
      return nullptr;
    }
    return BufferOfThisThread();
  }

  // Queues the entry behind the count of lines the thread dropped before, if any; counts it dropped
  // when there is no room in time.
  void QueueOrCountDrop(ThreadBuffer& buffer, const NewEntry& entry) {
    if (buffer.dropped.load(std::memory_order_relaxed) > 0 && !QueueDropReport(buffer)) {
      CountDrop(buffer);
      return;
    }
    if (!Queue(buffer, entry)) CountDrop(buffer);
  }

  ThreadBuffer* BufferOfThisThread() {
    if (t_ending) return nullptr;
    if (ThreadBuffer* buffer = t_buffers.Find(id_)) return buffer;
    std::shared_ptr<ThreadBuffer> buffer = ClaimBuffer();
    ThreadBuffer* raw = buffer.get();
    t_buffers.Add(id_, std::move(buffer));
    return raw;
  }

  // A buffer an ended thread handed back or the spare the queue's thread keeps, or else a new one.
  std::shared_ptr<ThreadBuffer> ClaimBuffer() {
    {
      std::lock_guard lock(buffers_mutex_);
      std::shared_ptr<ThreadBuffer> claimed;
      bool another_free = false;
      for (const std::shared_ptr<ThreadBuffer>& buffer : buffers_) {
        bool in_use = false;
        if (!claimed && buffer->in_use.compare_exchange_strong(in_use, true, std::memory_order_acquire)) {
          claimed = buffer;
        } else if (!buffer->in_use.load(std::memory_order_relaxed)) {
          another_free = true;
        }
      }
      if (!another_free) spare_wanted_.store(true, std::memory_order_relaxed);
      if (claimed) return claimed;
    }
    auto buffer = std::make_shared<ThreadBuffer>(capacity_);  // its pages are written outside the lock
    std::lock_guard lock(buffers_mutex_);
    AddBuffer(buffer);
    return buffer;
  }

  // Made on the queue's thread whenever the last free buffer was claimed, so that a thread's first
  // line seldom waits for a new buffer's pages.
  void KeepSpareBuffer() {
    if (!spare_wanted_.exchange(false, std::memory_order_relaxed)) return;
    auto buffer = std::make_shared<ThreadBuffer>(capacity_);
    buffer->in_use.store(false, std::memory_order_relaxed);
    std::lock_guard lock(buffers_mutex_);
    AddBuffer(buffer);
  }

  // Linked in front: the queue's thread and the crash handler walk the list without the lock.
  void AddBuffer(const std::shared_ptr<ThreadBuffer>& buffer) {
    buffers_.push_back(buffer);
    buffer->next.store(first_buffer_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    first_buffer_.store(buffer.get(), std::memory_order_release);
  }

  // Copies the entry into the buffer, numbers it and publishes it; false when there is no room in time.
  bool Queue(ThreadBuffer& buffer, const NewEntry& line) {
    const size_t length = line.first.size() + line.second.size();
    const size_t size = EntrySize(length);
    const uint64_t head = buffer.head.load(std::memory_order_relaxed);
    const uint64_t room_to_end = buffer.capacity - (head & (buffer.capacity - 1));
    const uint64_t padding = room_to_end < size ? room_to_end : 0;
    if (!WaitForRoom(buffer, head, padding + size)) return false;
    // Numbered before the copy, once the room is sure: the count's read-modify-write waits for every
    // store ahead of it, and the copy's stores miss the cache (the queue's thread read those lines
    // last). Numbering and Stop read the counter and the stop flag in one total order: a line
    // numbered after Stop took its target sees the flag, and a line that does not see it is below
    // the target.
    const uint64_t sequence = next_sequence_.fetch_add(1);
    if (padding > 0) {
      EntryHeader pad{};
      pad.kind = EntryKind::kPadding;
      pad.size = static_cast<uint32_t>(padding);
      std::memcpy(buffer.At(head), &pad, sizeof(pad));
    }
    char* entry = buffer.At(head + padding);
    char* body = entry + sizeof(EntryHeader);
    std::memcpy(body, line.first.data(), line.first.size());
    if (!line.second.empty()) std::memcpy(body + line.first.size(), line.second.data(), line.second.size());
    body[length] = '\0';
    EntryHeader header{};
    header.kind = line.kind;
    header.size = static_cast<uint32_t>(size);
    header.length = static_cast<uint32_t>(length);
    header.severity = static_cast<int32_t>(line.severity);
    header.verbose = line.verbose ? 1 : 0;
    header.sequence = sequence;
    std::memcpy(entry, &header, sizeof(header));
    if (stopping_.load() && header.sequence >= StopTarget()) {
      // The queue's thread stops short of it: written here, after the lines queued before it, and
      // the room is not published.
      WaitUntilStopped();
      if (line.kind == EntryKind::kDeferred) {
        char text[kLineBufferSize];
        QueuedLine queued{line.severity, line.verbose, text, WriteDeferredEntry(body, length, text, sizeof(text))};
        if (queued.length > 0) WriteAlone(queued);
      } else {
        QueuedLine queued{line.severity, line.verbose, body, length};
        WriteAlone(queued);
      }
      return true;
    }
    const uint64_t new_head = head + padding + size;
    buffer.head.store(new_head, std::memory_order_release);
    // The next line goes here: its lines are fetched now, while the thread goes on with its work, so
    // that the copy does not wait for them then (the queue's thread read them last, a lap ago).
    for (uint64_t ahead = 0; ahead < kLinesFetchedAhead * kCacheLine; ahead += kCacheLine) {
      core::PrefetchForWrite(buffer.At(new_head + ahead));
    }
    // A sleeping queue's thread is woken once the buffer is half full, long before it would fill.
    if (sleeping_.load(std::memory_order_relaxed) && 2 * (new_head - buffer.known_tail) > buffer.capacity) {
      buffer.known_tail = buffer.tail.load(std::memory_order_acquire);
      if (2 * (new_head - buffer.known_tail) > buffer.capacity) Wake();
    }
    return true;
  }

  bool WaitForRoom(ThreadBuffer& buffer, uint64_t head, uint64_t needed) {
    const auto has_room = [&] { return buffer.capacity - (head - buffer.known_tail) >= needed; };
    if (has_room()) return true;
    buffer.known_tail = buffer.tail.load(std::memory_order_acquire);
    if (has_room()) return true;
    Wake();
    const auto deadline = std::chrono::steady_clock::now() + full_wait_;
    for (int round = 0;; ++round) {
      if (round < 64) {
        CpuRelax();
      } else {
        sched_yield();
      }
      buffer.known_tail = buffer.tail.load(std::memory_order_acquire);
      if (has_room()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
  }

  void CountDrop(ThreadBuffer& buffer) {
    buffer.dropping_thread.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    buffer.dropped.fetch_add(1, std::memory_order_relaxed);
  }

  // The count of lines this thread dropped, as a line in front of its next one; false when there is
  // still no room (the count is kept).
  bool QueueDropReport(ThreadBuffer& buffer) {
    const uint64_t dropped = buffer.dropped.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) return true;
    const int32_t thread_id = buffer.dropping_thread.load(std::memory_order_relaxed);
    char text[128];
    const int length = FormatDropReport(text, sizeof(text), dropped, thread_id);
    if (Queue(buffer, {Severity::kWarning, false, EntryKind::kLine, {text, static_cast<size_t>(length)}, {}})) {
      return true;
    }
    buffer.dropped.fetch_add(dropped, std::memory_order_relaxed);
    return false;
  }

  // Hands the count of lines `buffer` dropped to the writer on the calling thread.
  void WriteDropReport(ThreadBuffer& buffer) {
    const uint64_t dropped = buffer.dropped.exchange(0, std::memory_order_relaxed);
    if (dropped == 0) return;
    char text[128];
    const int length =
        FormatDropReport(text, sizeof(text), dropped, buffer.dropping_thread.load(std::memory_order_relaxed));
    QueuedLine line{Severity::kWarning, false, text, static_cast<size_t>(length)};
    WriteAlone(line);
  }

  // A line written outside the queue's runs: a round of its own.
  void WriteAlone(QueuedLine& line) {
    writer_(line);
    if (round_end_) round_end_();
  }

  void WriteDropsOfThisThread() {
    if (t_ending) return;
    if (ThreadBuffer* buffer = t_buffers.Find(id_)) WriteDropReport(*buffer);
  }

  void WaitUntilStopped() {
    std::unique_lock lock(wake_mutex_);
    written_changed_.wait_for(lock, kStopWait, [&] { return thread_done_; });
  }

  uint64_t StopTarget() const {
    uint64_t target;
    while ((target = stop_target_.load(std::memory_order_acquire)) == kNoStopTarget) CpuRelax();
    return target;
  }

  void Wake() {
    {
      std::lock_guard lock(wake_mutex_);
      wake_requested_ = true;
    }
    wake_.notify_one();
  }

  void Run() {
    const threading::ThreadCryptoStateRelease crypto_state_release;
    t_writing_for = this;
    writer_thread_.store(static_cast<pid_t>(platform::CurrentThreadId()));
    pthread_setname_np(pthread_self(), "log writer");
    std::vector<Cursor> cursors;
    auto interval = kMinPollInterval;
    for (;;) {
      KeepSpareBuffer();
      const bool wrote = WriteRound(cursors);
      if (wrote) {
        interval = kMinPollInterval;
        // Under the lock, so that a Flush between its test and its wait is not missed.
        { std::lock_guard lock(wake_mutex_); }
        written_changed_.notify_all();
      }
      const uint64_t target = stop_target_.load(std::memory_order_acquire);
      if (target != kNoStopTarget && written_.load(std::memory_order_relaxed) >= target) break;
      if (wrote) continue;
      if (next_sequence_.load(std::memory_order_relaxed) > written_.load(std::memory_order_relaxed)) {
        // The next line is numbered and about to be published.
        std::this_thread::yield();
        continue;
      }
      std::unique_lock lock(wake_mutex_);
      sleeping_.store(true, std::memory_order_relaxed);
      wake_.wait_for(lock, interval, [&] { return wake_requested_; });
      wake_requested_ = false;
      sleeping_.store(false, std::memory_order_relaxed);
      interval = std::min(interval * 2, kMaxPollInterval);
    }
    for (ThreadBuffer* buffer = first_buffer_.load(std::memory_order_acquire); buffer;
         buffer = buffer->next.load(std::memory_order_acquire)) {
      WriteDropReport(*buffer);
    }
    {
      std::lock_guard lock(wake_mutex_);
      thread_done_ = true;
    }
    written_changed_.notify_all();
  }

  // Writes the published lines in the order of their numbers, as far as they follow each other;
  // true when it wrote any.
  bool WriteRound(std::vector<Cursor>& cursors) {
    writing_.store(true);
    cursors.clear();
    for (ThreadBuffer* buffer = first_buffer_.load(std::memory_order_acquire); buffer;
         buffer = buffer->next.load(std::memory_order_acquire)) {
      Cursor cursor{buffer, buffer->tail.load(std::memory_order_relaxed), buffer->head.load(std::memory_order_acquire), {}};
      if (cursor.tail != cursor.head) {
        LoadFront(cursor);
        cursors.push_back(cursor);
      } else if (!buffer->in_use.load(std::memory_order_acquire)) {
        // Its thread has ended and every line it queued is written: the count of its drops follows.
        WriteDropReport(*buffer);
      }
    }
    uint64_t next = written_.load(std::memory_order_relaxed);
    bool wrote = false;
    size_t in_round = 0;
    for (;;) {
      Cursor* found = nullptr;
      for (Cursor& cursor : cursors) {
        if (cursor.tail != cursor.head && cursor.front.sequence == next) {
          found = &cursor;
          break;
        }
      }
      if (!found) break;
      if (g_crash_draining.load()) ParkForCrash();
      QueuedLine line{static_cast<Severity>(found->front.severity), found->front.verbose != 0,
                      found->buffer->At(found->tail) + sizeof(EntryHeader), found->front.length};
      if (found->front.kind == EntryKind::kDeferred) {
        line.length = WriteDeferredEntry(line.text, line.length, deferred_text_.get(), kLineBufferSize);
        line.text = deferred_text_.get();
      }
      if (line.length > 0) writer_(line);
      found->tail += found->front.size;
      ++next;
      wrote = true;
      if (found->tail != found->head) LoadFront(*found);
      if (++in_round == kLinesPerRound) {
        EndRound(cursors, next);
        in_round = 0;
      }
    }
    if (in_round > 0) EndRound(cursors, next);
    writing_.store(false);
    return wrote;
  }

  // The run's lines are written once the round end has returned: only then is their room given back
  // and do they count as written.
  void EndRound(const std::vector<Cursor>& cursors, uint64_t next) {
    if (round_end_) round_end_();
    for (const Cursor& cursor : cursors) cursor.buffer->tail.store(cursor.tail, std::memory_order_release);
    written_.store(next, std::memory_order_release);
  }

  // Past any padding; the tail is stored with the round's end.
  static void LoadFront(Cursor& cursor) {
    cursor.front = cursor.buffer->HeaderAt(cursor.tail);
    if (cursor.front.kind != EntryKind::kPadding) return;
    cursor.tail += cursor.front.size;
    // A padding entry is always followed by the line that did not fit before it.
    cursor.front = cursor.buffer->HeaderAt(cursor.tail);
  }

  [[noreturn]] void ParkForCrash() {
    parked_.store(true);
    for (;;) ::pause();
  }

  const uint64_t id_;
  const Writer writer_;
  const RoundEnd round_end_;
  const size_t capacity_;
  const std::chrono::nanoseconds full_wait_;
  int crash_slot_ = -1;

  std::mutex buffers_mutex_;
  std::vector<std::shared_ptr<ThreadBuffer>> buffers_;  // guarded by buffers_mutex_
  std::atomic<ThreadBuffer*> first_buffer_{nullptr};
  std::atomic<bool> spare_wanted_{true};

  // Read by every line; written rarely.
  alignas(64) std::atomic<bool> stopping_{false};
  std::atomic<bool> sleeping_{false};  // the queue's thread waits for the next poll or a wake-up
  std::atomic<uint64_t> stop_target_{kNoStopTarget};
  // Taken by every line.
  alignas(64) std::atomic<uint64_t> next_sequence_{0};
  // The queue's thread's.
  alignas(64) std::atomic<uint64_t> written_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> parked_{false};
  std::atomic<pid_t> writer_thread_{0};
  std::atomic<int> crash_fd_{-1};
  std::mutex stop_mutex_;

  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::condition_variable written_changed_;
  bool wake_requested_ = false;  // guarded by wake_mutex_
  bool thread_done_ = false;     // guarded by wake_mutex_

  // The text of a deferred line, written on the queue's thread.
  const std::unique_ptr<char[]> deferred_text_ = std::make_unique<char[]>(kLineBufferSize);

  std::thread thread_;
};

}  // namespace

std::unique_ptr<ILogLineQueue> CreateLogLineQueue(ILogLineQueue::Writer writer, const LogLineQueueOptions& options,
                                                  ILogLineQueue::RoundEnd round_end) {
  return std::make_unique<LogLineQueue>(std::move(writer), options, std::move(round_end));
}

bool IsLogLineQueueThread() { return t_writing_for != nullptr; }

void WriteQueuedLogLinesForCrash() {
  g_crash_draining.store(true);
  const pid_t self = ::gettid();
  for (std::atomic<LogLineQueue*>& slot : g_crash_queues) {
    if (LogLineQueue* queue = slot.load()) queue->WriteQueuedForCrash(self);
  }
}

}  // namespace oxel::log
