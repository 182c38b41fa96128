// Log-line throughput to a file: an error line and a plain line through the installed manager, from
// 1 and 8 threads, next to a baseline that appends the same bytes with one write() per line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "oxel/core/logger.h"

namespace {

using oxel::log::FormatLine;
using oxel::log::FormatPrefixedLine;
using oxel::log::kLineBufferSize;

// Formats each line once on the caller's stack and appends it with its line feed in one write; with
// O_APPEND the kernel keeps concurrent lines whole, so the manager needs no lock.
class FileAppendManager final : public oxel::log::ILoggerManager {
 public:
  explicit FileAppendManager(const char* path) : fd_(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600)) {}
  ~FileAppendManager() override { ::close(fd_); }

  bool AddLogger(std::shared_ptr<oxel::log::LoggerBase>) override { return false; }
  void SetVerbosity(bool verbose) override { verbose_.store(verbose, std::memory_order_relaxed); }
  void LogV(const oxel::log::LogContext&, bool verbose, const void*, oxel::log::Severity, const char* format,
            va_list args) override {
    if (verbose && !verbose_.load(std::memory_order_relaxed)) return;
    char buffer[kLineBufferSize];
    Append(buffer, FormatLine(buffer, format, args));
  }
  void LogWithPrefixV(const oxel::log::LogContext&, bool verbose, const char* prefix, int32_t pid, int32_t tid,
                      const char* file, int32_t line, const char* function, const void*, oxel::log::Severity,
                      const char* format, va_list args) override {
    if (verbose && !verbose_.load(std::memory_order_relaxed)) return;
    char buffer[kLineBufferSize];
    Append(buffer, FormatPrefixedLine(buffer, prefix, pid, tid, file, line, function, format, args));
  }

 private:
  void Append(char* buffer, int length) {
    if (length <= 0) return;
    buffer[length] = '\n';
    if (::write(fd_, buffer, static_cast<size_t>(length) + 1) < 0) std::abort();
  }

  int fd_;
  std::atomic<bool> verbose_{true};
};

std::string BenchFile(const char* name) { return std::string("/tmp/oxel_bench_") + name + ".log"; }

std::shared_ptr<FileAppendManager> g_manager;

void SetUp(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_manager = std::make_shared<FileAppendManager>(BenchFile("manager").c_str());
  oxel::log::SetLoggerManager(g_manager);
}

void TearDown(const benchmark::State& state) {
  if (state.thread_index() != 0) return;
  oxel::log::SetLoggerManager(nullptr);
  g_manager.reset();
  std::remove(BenchFile("manager").c_str());
}

void BM_ErrorLine(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) OXEL_LOG_ERROR("Send() failed for order #%llu on %s", static_cast<unsigned long long>(++n), "EURUSD");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ErrorLine)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainLine(benchmark::State& state) {
  uint64_t n = 0;
  for (auto _ : state) oxel::log::Log(oxel::log::Severity::kInfo, "'%llu': quote EURUSD 1.08512 / 1.08514", static_cast<unsigned long long>(++n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLine)->Setup(SetUp)->Teardown(TearDown)->Threads(1)->Threads(8)->UseRealTime();

// Baseline: the same number of bytes per line appended with one write() and no formatting.
void BM_BaselineWrite(benchmark::State& state) {
  static int fd = -1;
  if (state.thread_index() == 0) fd = ::open(BenchFile("baseline").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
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
BENCHMARK(BM_BaselineWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
