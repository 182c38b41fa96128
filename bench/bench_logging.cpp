// The caller's cost of a log line written to a file: an error line (OXEL_LOG_ERROR) and a plain line
// through the installed manager, from 1 and 4 threads; and the formatting alone of a line with numbers.
//
// Ours: the line is formatted into the calling thread's buffer of a log line queue, whose own thread
// appends it to the file. Baseline, in the same run: the synchronous manager, which formats on the
// caller's stack and appends with one write() per line on the calling thread. Each thread logs
// alternating batches of kBatch lines through the two, timed around the calls only; between batches
// the queue's thread catches up (Flush, not timed), as it does between the requests of a dealer
// thread. Counters: ns_per_line, baseline_ns_per_line, ratio_vs_baseline, allocs_per_line (calling
// thread). BM_BaselineWrite is the bare write() of a line of the same size.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "allocation_counter.h"
#include "caller_cost.h"
#include "oxel/core/log_line_queue.h"
#include "oxel/core/logger.h"

namespace {

using oxel::log::FormatLine;
using oxel::log::FormatPrefixedLine;
using oxel::log::ILoggerManager;
using oxel::log::kLineBufferSize;
using oxel::log::LogContext;
using oxel::log::Severity;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 32;

std::string BenchFile(const char* name) { return std::string("/tmp/oxel_bench_") + name + ".log"; }

int OpenForAppending(const char* name) {
  const int fd = ::open(BenchFile(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (fd < 0) std::abort();
  return fd;
}

void Append(int fd, char* text, size_t length) {
  text[length] = '\n';
  if (::write(fd, text, length + 1) < 0) std::abort();
}

// The synchronous baseline: formats each line once on the caller's stack and appends it with its line
// feed in one write; with O_APPEND the kernel keeps concurrent lines whole, so it needs no lock.
class FileAppendManager final : public ILoggerManager {
 public:
  explicit FileAppendManager(const char* name) : fd_(OpenForAppending(name)) {}
  ~FileAppendManager() override { ::close(fd_); }

  bool AddLogger(std::shared_ptr<oxel::log::LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext&, bool, const void*, Severity, const char* format, va_list args) override {
    char buffer[kLineBufferSize];
    const int length = FormatLine(buffer, format, args);
    if (length > 0) Append(fd_, buffer, static_cast<size_t>(length));
  }
  void LogWithPrefixV(const LogContext&, bool, const char* prefix, int32_t pid, int32_t tid, const char* file,
                      int32_t line, const char* function, const void*, Severity, const char* format,
                      va_list args) override {
    char buffer[kLineBufferSize];
    const int length = FormatPrefixedLine(buffer, prefix, pid, tid, file, line, function, format, args);
    if (length > 0) Append(fd_, buffer, static_cast<size_t>(length));
  }

 private:
  int fd_;
};

// Ours: the same lines through a log line queue, appended by the queue's thread.
class QueuedFileManager final : public ILoggerManager {
 public:
  explicit QueuedFileManager(const char* name)
      : fd_(OpenForAppending(name)),
        queue_(oxel::log::CreateLogLineQueue([this](oxel::log::QueuedLine& line) { Append(fd_, line.text, line.length); })) {}
  ~QueuedFileManager() override {
    queue_.reset();
    ::close(fd_);
  }

  bool AddLogger(std::shared_ptr<oxel::log::LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void Flush() override { queue_->Flush(); }
  void LogV(const LogContext&, bool verbose, const void*, Severity severity, const char* format,
            va_list args) override {
    if (!queue_->Append(severity, verbose, nullptr, format, args)) std::abort();
  }
  void LogWithPrefixV(const LogContext&, bool verbose, const char* prefix, int32_t pid, int32_t tid,
                      const char* file, int32_t line, const char* function, const void*, Severity severity,
                      const char* format, va_list args) override {
    const oxel::log::LinePrefix line_prefix{prefix, pid, tid, file, line, function};
    if (!queue_->Append(severity, verbose, &line_prefix, format, args)) std::abort();
  }

 private:
  int fd_;
  std::unique_ptr<oxel::log::ILogLineQueue> queue_;
};

// Installed for the whole run: hands each line to the manager the calling thread has chosen, so that
// ours and the baseline take the same macro path in alternating batches.
class PerThreadManager final : public ILoggerManager {
 public:
  static void Choose(ILoggerManager* manager) { chosen_ = manager; }

  bool AddLogger(std::shared_ptr<oxel::log::LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext& context, bool verbose, const void* reserved, Severity severity, const char* format,
            va_list args) override {
    chosen_->LogV(context, verbose, reserved, severity, format, args);
  }
  void LogWithPrefixV(const LogContext& context, bool verbose, const char* prefix, int32_t pid, int32_t tid,
                      const char* file, int32_t line, const char* function, const void* reserved,
                      Severity severity, const char* format, va_list args) override {
    chosen_->LogWithPrefixV(context, verbose, prefix, pid, tid, file, line, function, reserved, severity, format,
                            args);
  }

 private:
  static thread_local ILoggerManager* chosen_;
};
thread_local ILoggerManager* PerThreadManager::chosen_ = nullptr;

std::unique_ptr<QueuedFileManager> g_queued;
std::unique_ptr<FileAppendManager> g_synchronous;

void SetUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_queued = std::make_unique<QueuedFileManager>("queued");
  g_synchronous = std::make_unique<FileAppendManager>("synchronous");
  oxel::log::SetLoggerManager(std::make_shared<PerThreadManager>());
}

void TearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  oxel::log::SetLoggerManager(nullptr);
  g_queued.reset();
  g_synchronous.reset();
  std::remove(BenchFile("queued").c_str());
  std::remove(BenchFile("synchronous").c_str());
}

template <typename Line>
int64_t TimedBatch(ILoggerManager& manager, uint64_t& n, Line line) {
  PerThreadManager::Choose(&manager);
  const auto start = Clock::now();
  for (int i = 0; i < kBatch; ++i) line(++n);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

template <typename Line>
void CallerCost(benchmark::State& state, Line line) {
  uint64_t n = 0;
  oxel::bench::TimeCallerCost(
      state, kBatch, [&] { return TimedBatch(*g_queued, n, line); }, [] { g_queued->Flush(); },
      [&] { return TimedBatch(*g_synchronous, n, line); });
}

void BM_ErrorLine(benchmark::State& state) {
  CallerCost(state, [](uint64_t n) {
    OXEL_LOG_ERROR("Send() failed for order #%llu on %s", static_cast<unsigned long long>(n), "EURUSD");
  });
}
BENCHMARK(BM_ErrorLine)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(4)->UseManualTime();

void BM_PlainLine(benchmark::State& state) {
  CallerCost(state, [](uint64_t n) {
    oxel::log::Log(Severity::kInfo, "'%llu': quote EURUSD 1.08512 / 1.08514", static_cast<unsigned long long>(n));
  });
}
BENCHMARK(BM_PlainLine)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(4)->UseManualTime();

// Formatting alone, of the line a worker logs for each order it sends (three quantities in "%.8f"):
// ours is FormatLine, which writes the numbers itself; the baseline, in alternating batches of the
// same run, is vsnprintf, which FormatLine called for any conversion but %s before.
int FormatOrderLine(bool by_printf, char (&buffer)[kLineBufferSize], const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = by_printf ? std::vsnprintf(buffer, oxel::log::kMaxLineLength + 1, format, args)
                               : FormatLine(buffer, format, args);
  va_end(args);
  return length;
}

void BM_FormatOrderLine(benchmark::State& state) {
  static char buffer[kLineBufferSize];
  uint64_t n = 0;
  const auto batch = [&](bool by_printf) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      ++n;
      benchmark::DoNotOptimize(FormatOrderLine(
          by_printf, buffer,
          "'%llu': send market order to %s %.8f in %.16s (A-Book %.8f, min quantity %.8f, trade request id %llu)",
          static_cast<unsigned long long>(5000 + n % 64), "buy", static_cast<double>(n % 1000 + 1) * 1e5 / 1e8,
          "EURUSD", 0.0, static_cast<double>(n % 1000 + 1) * 1e5 / 1e8, static_cast<unsigned long long>(n)));
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  };
  oxel::bench::TimeCallerCost(
      state, kBatch, [&] { return batch(false); }, [] {}, [&] { return batch(true); });
}
BENCHMARK(BM_FormatOrderLine)->UseManualTime();

// The bare write() of a line of the same size, with no formatting.
void BM_BaselineWrite(benchmark::State& state) {
  static int fd = -1;
  if (state.thread_index() == 0) fd = OpenForAppending("baseline");
  const std::string line(120, 'x');
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) < 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ::close(fd);
    std::remove(BenchFile("baseline").c_str());
  }
}
BENCHMARK(BM_BaselineWrite)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
