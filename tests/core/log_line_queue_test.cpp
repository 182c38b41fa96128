#include "oxel/core/log_line_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/platform/process.h"

namespace oxel::log {
namespace {

// The writer of the queues under test: keeps what it is handed, in order. Hold makes it wait inside the
// next line until Release, as a slow sink would hold the queue's thread.
class Received {
 public:
  ILogLineQueue::Writer Writer() {
    return [this](QueuedLine& line) { Take(line); };
  }

  // A line its caller writes itself (Append refused it), as a manager does.
  void AddRefused(const std::string& text) {
    std::lock_guard lock(mutex_);
    lines_.push_back({Severity::kInfo, false, text});
  }

  struct Line {
    Severity severity;
    bool verbose;
    std::string text;
  };
  std::vector<Line> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) texts.push_back(line.text);
    return texts;
  }
  int Unterminated() const { return unterminated_.load(); }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void WaitUntilHolding() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return holding_; });
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  void Take(const QueuedLine& line) {
    if (line.text[line.length] != '\0') ++unterminated_;
    std::unique_lock lock(mutex_);
    if (held_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    lines_.push_back({line.severity, line.verbose, std::string(line.text, line.length)});
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Line> lines_;
  bool held_ = false;
  bool holding_ = false;
  std::atomic<int> unterminated_{0};
};

bool Append(ILogLineQueue& queue, const char* format, ...) OXEL_PRINTF_FORMAT(2, 3);
bool Append(ILogLineQueue& queue, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool queued = queue.Append(Severity::kInfo, false, nullptr, format, args);
  va_end(args);
  return queued;
}

// "<thread> <n>" as a deferred line, written from the two numbers it copies.
size_t WritePair(const void* fields, size_t size, char* text, size_t room) {
  int pair[2];
  if (size != sizeof(pair)) return 0;
  std::memcpy(pair, fields, sizeof(pair));
  const int length = std::snprintf(text, room, "%d %d", pair[0], pair[1]);
  return length < 0 ? 0 : static_cast<size_t>(length);
}

bool AppendPair(ILogLineQueue& queue, int thread, int n) {
  const int pair[2] = {thread, n};
  return queue.AppendDeferred(Severity::kInfo, false, {&WritePair, pair, sizeof(pair)});
}

// Each thread's lines ("<thread> <n>"), in the order they were received, must count 0, 1, 2, ...
void ExpectEachThreadInOrder(const std::vector<std::string>& texts, int threads, int lines_per_thread) {
  std::map<int, int> next;
  for (const std::string& text : texts) {
    int thread = -1;
    int n = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &thread, &n), 2) << text;
    ASSERT_EQ(n, next[thread]) << "thread " << thread;
    ++next[thread];
  }
  ASSERT_EQ(next.size(), static_cast<size_t>(threads));
  for (const auto& [thread, count] : next) EXPECT_EQ(count, lines_per_thread) << "thread " << thread;
}

TEST(LogLineQueue, HandsOverEachLineAsFormattedWithRoomForALineFeed) {
  Received received;
  auto queue = CreateLogLineQueue(received.Writer());
  const std::string longest(kMaxLineLength, 'x');
  const std::string longer(kMaxLineLength + 100, 'y');
  const LinePrefix prefix{kErrorPrefixFormat, 1, 2, "file.cpp", 3, "oxel::F"};
  auto append = [&](Severity severity, bool verbose, const LinePrefix* line_prefix, const char* format, ...) {
    va_list args;
    va_start(args, format);
    EXPECT_TRUE(queue->Append(severity, verbose, line_prefix, format, args));
    va_end(args);
  };
  append(Severity::kError, true, &prefix, "checks failed ['%s']", "!impl_");
  append(Severity::kWarning, false, nullptr, "engine %s is down", "ME1");
  append(Severity::kInfo, false, nullptr, "%s", "");  // yields nothing: dropped as the managers drop it
  append(Severity::kDebug, false, nullptr, "%s", longest.c_str());
  append(static_cast<Severity>(4), false, nullptr, "%s", longer.c_str());
  queue->Flush();

  const std::vector<Received::Line> lines = received.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].text, "[P1:T2][ERROR in file.cpp:3, oxel::F] checks failed ['!impl_']");
  EXPECT_EQ(lines[0].severity, Severity::kError);
  EXPECT_TRUE(lines[0].verbose);
  EXPECT_EQ(lines[1].text, "engine ME1 is down");
  EXPECT_EQ(lines[1].severity, Severity::kWarning);
  EXPECT_FALSE(lines[1].verbose);
  EXPECT_EQ(lines[2].text, longest);
  EXPECT_EQ(lines[3].text, longer.substr(0, kMaxLineLength)) << "cut, not dropped";
  EXPECT_EQ(lines[3].severity, static_cast<Severity>(4));
  EXPECT_EQ(received.Unterminated(), 0);
}

// A deferred line is written from a copy of its fields, on the queue's thread, in its place among the
// lines around it; one whose text is empty is no line, and fields larger than a line are refused for
// the caller to write.
TEST(LogLineQueue, WritesADeferredLineFromItsCopiedFieldsOnItsThreadInItsPlace) {
  static std::atomic<int> written_elsewhere{0};
  const DeferredLine::Write copy = [](const void* fields, size_t size, char* text, size_t room) -> size_t {
    if (!IsLogLineQueueThread()) ++written_elsewhere;
    const size_t length = std::min(size, room - 1);
    std::memcpy(text, fields, length);
    text[length] = '\0';
    return length;
  };
  Received received;
  auto queue = CreateLogLineQueue(received.Writer());
  std::string fields = "second";
  Append(*queue, "first");
  EXPECT_TRUE(queue->AppendDeferred(Severity::kWarning, true, {copy, fields.data(), fields.size()}));
  fields = "changed";
  EXPECT_TRUE(queue->AppendDeferred(Severity::kInfo, false, {copy, fields.data(), 0}));
  Append(*queue, "third");
  const std::string larger_than_a_line(kMaxLineLength, 'x');
  EXPECT_FALSE(queue->AppendDeferred(Severity::kInfo, false, {copy, larger_than_a_line.data(), kMaxLineLength}));
  queue->Flush();

  const std::vector<Received::Line> lines = received.Lines();
  ASSERT_EQ(received.Texts(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(lines[1].severity, Severity::kWarning);
  EXPECT_TRUE(lines[1].verbose);
  EXPECT_EQ(written_elsewhere.load(), 0);
  EXPECT_EQ(received.Unterminated(), 0);
}

// Lines of every length wrap around a small buffer many times over and come out whole.
TEST(LogLineQueue, LinesOfAnyLengthWrapAroundTheBufferWhole) {
  Received received;
  LogLineQueueOptions options;
  options.thread_buffer_size = 1;  // rounded up to the smallest buffer that takes the longest line twice
  options.full_wait = std::chrono::seconds(10);
  auto queue = CreateLogLineQueue(received.Writer(), options);
  constexpr int kLines = 20000;
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    // Mostly short lines, so that the end of the buffer is met at every offset; now and then a long one.
    const size_t length = i % 100 == 0 ? static_cast<size_t>(i % 9000) : static_cast<size_t>(i * 13 % 251);
    expected.push_back(std::to_string(i) + ":" + std::string(length, static_cast<char>('a' + i % 26)));
    ASSERT_TRUE(Append(*queue, "%s", expected.back().c_str()));
  }
  queue->Flush();
  EXPECT_EQ(received.Texts(), expected);
  EXPECT_EQ(received.Unterminated(), 0);
}

#if defined(__SANITIZE_THREAD__)
constexpr bool kShadowedWrites = true;  // a write's first touch of the sanitizer's own memory faults
#else
constexpr bool kShadowedWrites = false;
#endif

long PageFaultsOfThisThread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// A thread that starts logging takes the spare buffer, whose pages are already in memory: its first
// line and filling the buffer twice over cost no page fault but the thread's own stack's. Each page
// of the buffer met for the first time cost one before (64 here).
TEST(LogLineQueue, AThreadsLinesMeetNoPageNotYetInMemory) {
  if (kShadowedWrites) GTEST_SKIP() << "the thread sanitizer's shadow memory faults on first writes";
  Received received;
  LogLineQueueOptions options;
  options.thread_buffer_size = 256 * 1024;
  options.full_wait = std::chrono::seconds(10);
  auto queue = CreateLogLineQueue(received.Writer(), options);
  // This thread takes the first spare; the queue's thread makes the next one at the start of a round.
  // "second" is queued after "first" was written, so it is written in a later round: once it is, the
  // next spare is ready.
  ASSERT_TRUE(Append(*queue, "first"));
  queue->Flush();
  ASSERT_TRUE(Append(*queue, "second"));
  queue->Flush();

  const std::string text(200, 't');
  const size_t pages = options.thread_buffer_size / 4096;
  long faults = 0;
  std::thread([&] {
    const long before = PageFaultsOfThisThread();
    for (size_t i = 0; i < 2 * options.thread_buffer_size / text.size(); ++i) Append(*queue, "%zu %s", i, text.c_str());
    faults = PageFaultsOfThisThread() - before;
  }).join();
  EXPECT_LT(faults, static_cast<long>(pages / 4)) << "of " << pages << " pages";
}

// Two threads take turns: each line was logged after the other thread's previous one, and is written
// after it, although the two lines wait in two different buffers.
TEST(LogLineQueue, KeepsTheOrderOfLinesHandedFromThreadToThread) {
  Received received;
  auto queue = CreateLogLineQueue(received.Writer());
  constexpr int kRounds = 2000;
  std::atomic<int> turn{0};
  auto player = [&](int me) {
    for (int i = 0; i < kRounds; ++i) {
      turn.wait(1 - me);
      Append(*queue, "%d %d", me, i);
      turn.store(1 - me);
      turn.notify_one();
    }
  };
  std::thread first(player, 0);
  std::thread second(player, 1);
  first.join();
  second.join();
  queue->Flush();

  const std::vector<std::string> texts = received.Texts();
  ASSERT_EQ(texts.size(), 2u * kRounds);
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(texts[2 * i], "0 " + std::to_string(i));
    ASSERT_EQ(texts[2 * i + 1], "1 " + std::to_string(i));
  }
}

TEST(LogLineQueue, KeepsEachThreadsOrderWhileManyThreadsLog) {
  Received received;
  LogLineQueueOptions options;
  options.full_wait = std::chrono::seconds(10);
  auto queue = CreateLogLineQueue(received.Writer(), options);
  constexpr int kThreads = 6;
  constexpr int kLines = 3000;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) Append(*queue, "%d %d", t, i);
    });
  }
  for (std::thread& thread : threads) thread.join();
  queue->Flush();
  ExpectEachThreadInOrder(received.Texts(), kThreads, kLines);
}

TEST(LogLineQueue, WritesEverythingQueuedWhenItStopsOrGoes) {
  for (const bool stop : {true, false}) {
    Received received;
    auto queue = CreateLogLineQueue(received.Writer());
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) Append(*queue, "%d %d", t, i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (stop) {
      queue->Stop();
      EXPECT_FALSE(Append(*queue, "late")) << "its caller writes it";
      queue->Flush();  // returns at once
    } else {
      queue.reset();
    }
    ExpectEachThreadInOrder(received.Texts(), 3, 500);
  }
}

// Threads log while the queue stops: every line, plain or deferred, is written exactly once, by the
// queue or by the thread that logged it, and each thread's lines stay in order.
TEST(LogLineQueue, ALineRacingTheStopIsWrittenOnceAndInOrder) {
  constexpr int kRounds = 40;
  constexpr int kThreads = 3;
  constexpr int kLines = 300;
  for (int round = 0; round < kRounds; ++round) {
    Received received;
    auto queue = CreateLogLineQueue(received.Writer());
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) {
          const bool queued = i % 2 == 0 ? Append(*queue, "%d %d", t, i) : AppendPair(*queue, t, i);
          if (!queued) received.AddRefused(std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
    start.arrive_and_wait();
    for (int spin = 0; spin < round * 50; ++spin) std::this_thread::yield();
    queue->Stop();
    for (std::thread& thread : threads) thread.join();
    ExpectEachThreadInOrder(received.Texts(), kThreads, kLines);
    if (HasFatalFailure()) return;
  }
}

TEST(LogLineQueue, RefusesTheLinesOfItsOwnThreadForItsCallerToWrite) {
  std::atomic<int> answers{0};
  std::atomic<bool> queued_from_inside{true};
  std::unique_ptr<ILogLineQueue> queue;
  queue = CreateLogLineQueue([&](QueuedLine&) {
    queued_from_inside = Append(*queue, "a failing sink's report");
    ++answers;
  });
  Append(*queue, "first");
  queue->Flush();
  EXPECT_EQ(answers.load(), 1) << "nothing queued from inside came back";
  EXPECT_FALSE(queued_from_inside.load());
}

// A manager over a queue, as the gateway's is: what its queue's thread logs is written at once.
class QueuedManager final : public ILoggerManager {
 public:
  using Sink = std::function<void(const std::string& text)>;
  QueuedManager(Sink sink, std::atomic<bool>& destroyed)
      : sink_(std::move(sink)),
        destroyed_(destroyed),
        queue_(CreateLogLineQueue([this](QueuedLine& line) { sink_(std::string(line.text, line.length)); })) {}
  ~QueuedManager() override {
    queue_->Stop();
    destroyed_ = true;
    destroyed_.notify_all();
  }

  bool AddLogger(std::shared_ptr<LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext&, bool verbose, const void*, Severity severity, const char* format,
            va_list args) override {
    if (queue_->Append(severity, verbose, nullptr, format, args)) return;
    char text[kLineBufferSize];
    const int length = FormatLine(text, format, args);
    if (length > 0) sink_(std::string(text, static_cast<size_t>(length)));
  }
  void LogWithPrefixV(const LogContext&, bool verbose, const char* prefix_format, int32_t process_id,
                      int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                      const void*, Severity severity, const char* format, va_list args) override {
    const LinePrefix prefix{prefix_format, process_id, thread_id, source_file, source_line, function};
    if (queue_->Append(severity, verbose, &prefix, format, args)) return;
    char text[kLineBufferSize];
    const int length = FormatPrefixedLine(text, prefix_format, process_id, thread_id, source_file, source_line,
                                          function, format, args);
    if (length > 0) sink_(std::string(text, static_cast<size_t>(length)));
  }

 private:
  Sink sink_;
  std::atomic<bool>& destroyed_;
  std::unique_ptr<ILogLineQueue> queue_;
};

// A sink fails and reports it through the installed manager, while the manager is let go: the report's
// hold on it is the last, on the queue's own thread, which the manager's destructor waits for.
TEST(LogLineQueue, AManagerLetGoDuringItsOwnSinksReportIsDestroyedOffItsThread) {
  std::latch reporting(1);
  std::latch let_go(1);
  std::atomic<bool> destroyed{false};
  auto manager = std::make_shared<QueuedManager>(
      [&](const std::string& text) {
        if (text == "write me") OXEL_LOG_ERROR("the sink failed");
        if (text.find("the sink failed") != std::string::npos) {
          reporting.count_down();
          let_go.wait();
        }
      },
      destroyed);
  std::shared_ptr<ILoggerManager> previous = SetLoggerManager(manager);
  Log(Severity::kInfo, "write me");
  reporting.wait();
  SetLoggerManager(previous);
  manager.reset();
  let_go.count_down();
  destroyed.wait(false);
}

// The writer sees runs of at most kLinesPerRound lines, each closed by the round end; a line counts as
// written only once its run's end has returned: Flush returns after it, and a full buffer gets its room
// back only then.
TEST(LogLineQueue, EndsEachRunOfLinesBeforeItsLinesCountAsWritten) {
  Received received;
  std::mutex mutex;
  std::vector<size_t> run_ends;  // the count of lines received at each round end
  auto queue = CreateLogLineQueue(received.Writer(), LogLineQueueOptions(), [&] {
    std::lock_guard lock(mutex);
    run_ends.push_back(received.Lines().size());
  });
  received.Hold();
  ASSERT_TRUE(Append(*queue, "first"));
  received.WaitUntilHolding();
  constexpr size_t kLines = 2 * ILogLineQueue::kLinesPerRound + 10;
  for (size_t i = 0; i < kLines; ++i) ASSERT_TRUE(Append(*queue, "%zu", i));
  received.Release();
  queue->Flush();

  const std::lock_guard lock(mutex);
  ASSERT_FALSE(run_ends.empty());
  EXPECT_EQ(run_ends.back(), kLines + 1) << "Flush returned before the last run's end";
  size_t previous = 0;
  for (const size_t end : run_ends) {
    EXPECT_GT(end, previous);
    EXPECT_LE(end - previous, ILogLineQueue::kLinesPerRound);
    previous = end;
  }
  EXPECT_GE(run_ends.size(), 3u) << "the lines queued behind the held one make two full runs and a rest";
}

constexpr char kDropReport[] = " log lines were dropped: the log buffer of thread ";

// A queue of small buffers whose thread is held inside the first line it writes.
std::unique_ptr<ILogLineQueue> HeldSmallQueue(Received& received) {
  LogLineQueueOptions options;
  options.thread_buffer_size = 64 * 1024;
  options.full_wait = std::chrono::microseconds(100);
  auto queue = CreateLogLineQueue(received.Writer(), options);
  received.Hold();
  return queue;
}

// The queue's thread is held inside the first line; the logging thread fills its buffer, waits a
// moment for room each time, drops and counts, and reports the count before its next line.
TEST(LogLineQueue, CountsTheLinesAFullBufferDropsAndReportsThemBeforeTheThreadsNextLine) {
  Received received;
  auto queue = HeldSmallQueue(received);
  constexpr int kLines = 300;
  const std::string filler(1000, 'f');
  for (int i = 0; i < kLines; ++i) EXPECT_TRUE(Append(*queue, "%d %s", i, filler.c_str())) << "a drop is no refusal";
  received.WaitUntilHolding();
  received.Release();
  queue->Flush();
  Append(*queue, "after");
  queue->Flush();

  const std::vector<Received::Line> lines = received.Lines();
  ASSERT_GE(lines.size(), 3u);
  const size_t kept = lines.size() - 2;
  for (size_t i = 0; i < kept; ++i) ASSERT_EQ(lines[i].text, std::to_string(i) + " " + filler);
  const std::string report = std::to_string(kLines - kept) + kDropReport +
                             std::to_string(platform::CurrentThreadId()) + " was full";
  EXPECT_LT(kept, static_cast<size_t>(kLines)) << "the buffer filled";
  EXPECT_EQ(lines[kept].text, report);
  EXPECT_EQ(lines[kept].severity, Severity::kWarning);
  EXPECT_FALSE(lines[kept].verbose);
  EXPECT_EQ(lines.back().text, "after");
}

TEST(LogLineQueue, ReportsTheDropsOfAThreadThatEndedOnceItsLinesAreWritten) {
  Received received;
  auto queue = HeldSmallQueue(received);
  const std::string filler(1000, 'f');
  int32_t thread_id = 0;
  std::thread([&] {
    thread_id = platform::CurrentThreadId();
    for (int i = 0; i < 300; ++i) Append(*queue, "%d %s", i, filler.c_str());
  }).join();
  received.WaitUntilHolding();
  received.Release();
  queue->Stop();

  const std::vector<std::string> texts = received.Texts();
  ASSERT_FALSE(texts.empty());
  const std::string suffix = kDropReport + std::to_string(thread_id) + " was full";
  ASSERT_GE(texts.back().size(), suffix.size());
  EXPECT_EQ(texts.back().substr(texts.back().size() - suffix.size()), suffix);
  EXPECT_EQ(std::stoul(texts.back()) + texts.size() - 1, 300u) << texts.back();
}

}  // namespace
}  // namespace oxel::log
