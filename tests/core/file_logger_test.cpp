/*
 * Exercises the file logger against real files in temporary folders and checks both what lands in
 * the file and what the logger reports when a step fails. A test builds options, usually from a
 * plain path, constructs a logger, starts it, sends text and compares the whole file. Failures are
 * recognised by the text of the reports, which a scoped capture collects. Two tests instead
 * install a manager that passes log lines to file loggers, so a logger's own failure reports come
 * back to it on the same thread. The last tests cover several threads on one logger and two
 * loggers on one file.
 */
#include "oxel/core/file_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oxel/core/file_name_provider.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/temp_dir.h"

namespace oxel::log {
namespace {

using filesystem::FileNameFormatter;
using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;
using testing::WriteFile;

// A file logger as the gateway makes one: a plain path, no index, no rotation.
FileLoggerOptions PlainPath(const std::string& path) {
  FileLoggerOptions options;
  // Escaping makes braces in the path literal text. Without it, a folder name containing braces
  // would be read as template fields.
  options.filename_format = FileNameFormatter::EscapeLiteral(path);
  options.flush_interval = 5;
  return options;
}

// Passes the exact byte count and adds nothing, so a caller that wants a complete line has to
// include the line feed itself.
void Write(FileLogger& logger, const std::string& line, bool verbose = false) {
  logger.LogMessage(LogContext{}, Severity::kInfo, verbose, nullptr, nullptr, nullptr, nullptr, line.c_str(),
                    line.size(), true);
}

// The line feeds are stripped. A last line without one is still returned, and empty text gives an
// empty vector.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(FileLogger, AppendsEachLineAsGivenToAnExistingFile) {
  TempDir dir;
  const std::string path = dir.File("gateway.log");
  WriteFile(path, "earlier\n");
  {
    FileLogger logger(PlainPath(path), true);
    ASSERT_TRUE(logger.IsInitialized());
    ASSERT_TRUE(logger.Start());
    Write(logger, "first\n");
    // This text and the lone feed sent next must join into one line, which shows that the logger
    // puts no separator between two messages.
    Write(logger, "no line feed added");
    Write(logger, "\n");
  }
  {
    // The first logger is gone by now, so this one finds a file with content and has to continue
    // at its end rather than truncate it.
    FileLogger reopened(PlainPath(path), true);
    ASSERT_TRUE(reopened.Start());
    Write(reopened, "after a restart\n");
  }
  EXPECT_EQ(ReadFile(path), "earlier\nfirst\nno line feed added\nafter a restart\n");
}

TEST(FileLogger, DropsVerboseLinesUnlessVerbose) {
  TempDir dir;
  const std::string quiet_path = dir.File("quiet.log");
  const std::string verbose_path = dir.File("verbose.log");
  FileLogger quiet(PlainPath(quiet_path), false);
  FileLogger verbose(PlainPath(verbose_path), true);
  ASSERT_TRUE(quiet.Start());
  ASSERT_TRUE(verbose.Start());
  for (FileLogger* logger : {&quiet, &verbose}) {
    Write(*logger, "check line\n", true);
    Write(*logger, "plain line\n", false);
  }
  // Both loggers are still alive here, so the lines must be readable in the file without waiting
  // for a logger to be destroyed.
  EXPECT_EQ(ReadFile(quiet_path), "plain line\n");
  EXPECT_EQ(ReadFile(verbose_path), "check line\nplain line\n");
}

TEST(FileLogger, ClampsTheFlushIntervalToAMinute) {
  TempDir dir;
  struct Case {
    int64_t given;
    int64_t kept;
  };
  // Values below 0 become 0 and values above 60 become 60, so 90 gives 60. The extremes also catch
  // narrowing: INT64_MAX cut to 32 bits is -1, which would clamp to 0 instead of 60.
  const Case cases[] = {{-5, 0}, {0, 0}, {1, 1}, {30, 30}, {60, 60}, {90, 60}, {INT64_MAX, 60}, {INT64_MIN, 0}};
  for (const auto& c : cases) {
    FileLoggerOptions options = PlainPath(dir.File("a.log"));
    options.flush_interval = c.given;
    FileLogger logger(options, true);
    EXPECT_EQ(logger.flush_interval(), c.kept) << c.given;
  }
}

TEST(FileLogger, AnEmptyTemplateLeavesTheLoggerUnusable) {
  ScopedLogCapture capture;
  FileLogger logger(FileLoggerOptions{}, true);
  EXPECT_FALSE(logger.IsInitialized());
  EXPECT_TRUE(capture->Contains("checks failed ['options.filename_format.empty()']"));
  EXPECT_FALSE(logger.Start());
  Write(logger, "lost\n");
  // One report comes from Start and one from Write. Neither call crashes on the unusable logger,
  // and the line is dropped with a report.
  EXPECT_EQ(capture->Count("checks failed ['!is_initialized_']"), 2u);
  capture->Clear();
  // The capture was cleared just before, so an empty result proves that CheckAndFlush stays silent
  // on an unusable logger, unlike Start and Write.
  logger.CheckAndFlush();
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(FileLogger, ATemplateWithAnUnclosedBraceFailsToStart) {
  TempDir dir;
  ScopedLogCapture capture;
  FileLoggerOptions options;
  // Just the folder is escaped. The part after it stays a live template, whose opening brace is
  // never closed.
  options.filename_format = FileNameFormatter::EscapeLiteral(dir.path().string()) + "/log_{YYYY.txt";
  FileLogger logger(options, true);
  // The constructor accepts the broken template, because it is not empty. The error shows when
  // Start has to turn it into a file name.
  ASSERT_TRUE(logger.IsInitialized());
  EXPECT_FALSE(logger.Start());
  EXPECT_TRUE(capture->Contains("'}' is missing"));
  EXPECT_TRUE(capture->Contains("checks failed ['filename.empty()']"));
  EXPECT_TRUE(capture->Contains("OpenWrite() failed"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileLogger, CreatesNoFolderAndReportsEveryLostLine) {
  TempDir dir;
  const std::string path = dir.File("missing") + "/gateway.log";
  ScopedLogCapture capture;
  FileLogger logger(PlainPath(path), true);
  EXPECT_FALSE(logger.Start());
  EXPECT_TRUE(capture->Contains("cannot open file '" + path + "'"));
  EXPECT_TRUE(capture->Contains("OpenWrite() failed"));
  Write(logger, "one\n");
  Write(logger, "two\n");
  // The logger did initialise, so each Write goes on to the file and comes up short there. Two
  // lines give two reports, not one for the whole outage.
  EXPECT_EQ(capture->Count("checks failed ['ret != count']"), 2u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

TEST(FileLogger, NamesTheFileFromTheIndexFile) {
  TempDir dir;
  FileLoggerOptions options;
  // The three letters ask for three digits, so index 5 is padded to 005 in the name.
  options.filename_format = FileNameFormatter::EscapeLiteral(dir.path().string()) + "/log_{iii}.txt";
  options.index_path = dir.File("log.idx");
  options.initial_index = 5;
  FileLogger logger(options, true);
  ASSERT_TRUE(logger.Start());
  Write(logger, "indexed\n");
  EXPECT_EQ(ReadFile(dir.File("log_005.txt")), "indexed\n");
  // The explicit length 4 is needed because the bytes include zeros, at which a plain C string
  // would end. Index 5 is stored as four bytes, lowest first, and starting the logger leaves it at
  // 5.
  EXPECT_EQ(ReadFile(dir.File("log.idx")), std::string("\x05\x00\x00\x00", 4));
}

TEST(FileLogger, AnUnusableIndexFileLeavesTheLoggerUnusable) {
  TempDir dir;
  ScopedLogCapture capture;
  FileLoggerOptions options = PlainPath(dir.File("a.log"));
  // The template has no index field, yet an index file that cannot be created in a missing folder
  // is enough to keep the logger from initialising.
  options.index_path = dir.File("missing") + "/log.idx";
  options.initial_index = 0;
  FileLogger logger(options, true);
  EXPECT_FALSE(logger.IsInitialized());
  EXPECT_TRUE(capture->Contains("SetFileNameFormat() failed"));
}

TEST(FileLogger, WritesToAPlainPathWithBracesInItsFolderAndName) {
  TempDir dir;
  // Mixes something shaped like a date field with doubled and unbalanced braces, so an escape that
  // misses one kind changes the path or fails to parse.
  const std::string folder = dir.File("gw{YYYY}}{{1}");
  // The folder must exist beforehand, since the logger does not create one.
  std::filesystem::create_directory(folder);
  const std::string path = folder + "/mt5{gate}way{.log";
  ScopedLogCapture capture;
  {
    FileLogger logger(PlainPath(path), true);
    ASSERT_TRUE(logger.Start());
    Write(logger, "braces are literal\n");
  }
  EXPECT_EQ(ReadFile(path), "braces are literal\n");
  EXPECT_TRUE(capture->Texts().empty());
}

// Formats each line as the gateway's manager does and hands it, with its line feed, to file loggers.
// Records how deep the hand-over nests on a thread, and refuses to nest without bound itself, so a
// logger that feeds its own reports back fails the test instead of overflowing the stack.
class ForwardingManager final : public ILoggerManager {
 public:
  // Call this before the manager is installed: Hand walks the list without taking the mutex.
  void Forward(std::shared_ptr<FileLogger> logger) { loggers_.push_back(std::move(logger)); }

  bool AddLogger(std::shared_ptr<LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext&, bool verbose, const void*, Severity severity, const char* format,
            va_list args) override {
    char buffer[kLineBufferSize];
    // FormatLine fills the buffer while the arguments are evaluated. Hand takes the array by
    // reference, so it sees the finished text.
    Hand(severity, verbose, buffer, FormatLine(buffer, format, args));
  }
  void LogWithPrefixV(const LogContext&, bool verbose, const char* prefix_format, int32_t process_id,
                      int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                      const void*, Severity severity, const char* format, va_list args) override {
    char buffer[kLineBufferSize];
    Hand(severity, verbose, buffer,
         FormatPrefixedLine(buffer, prefix_format, process_id, thread_id, source_file, source_line, function,
                            format, args));
  }

  int deepest() const { return deepest_; }
  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  // A backstop well above the depth of 2 that the tests expect, so endless feedback shows up as a
  // wrong number.
  static constexpr int kRunaway = 16;

  void Hand(Severity severity, bool verbose, char (&buffer)[kLineBufferSize], int length) {
    if (length <= 0) return;
    // The counter belongs to the thread, so lines logged at the same time by other threads do not
    // count as nesting. Both early returns come before the increment, which keeps it balanced with
    // the decrement at the end.
    static thread_local int depth = 0;
    if (depth >= kRunaway) return;
    ++depth;
    if (depth > deepest_) deepest_ = depth;
    std::string line(buffer, static_cast<size_t>(length));
    {
      // The lock must be released before the loggers are called. A failing logger reports through
      // this same manager on the same thread, and locking a std::mutex again there would deadlock.
      std::lock_guard lock(mutex_);
      texts_.push_back(line);
    }
    // Added after recording, so texts_ holds the bare line while the loggers receive a complete
    // one.
    line += '\n';
    for (const auto& logger : loggers_) {
      logger->LogMessage(LogContext{}, severity, verbose, nullptr, nullptr, nullptr, nullptr, line.c_str(),
                         line.size(), true);
    }
    --depth;
  }

  std::vector<std::shared_ptr<FileLogger>> loggers_;
  int deepest_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> texts_;
};

// Installs a manager for the life of the object. SetLoggerManager returns the one it replaces,
// which the destructor puts back, so later tests are not affected.
class ScopedManager {
 public:
  explicit ScopedManager(std::shared_ptr<ILoggerManager> manager) : previous_(SetLoggerManager(std::move(manager))) {}
  ~ScopedManager() { SetLoggerManager(std::move(previous_)); }

 private:
  std::shared_ptr<ILoggerManager> previous_;
};

TEST(FileLogger, AFailingWriteReportsItsFailureWithoutFeedingItselfAgain) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full to make writes fail";
  TempDir dir;
  const std::string healthy_path = dir.File("healthy.log");
  // The device opens normally and refuses each write for lack of space, so Start succeeds and the
  // failure appears at the first line.
  auto failing = std::make_shared<FileLogger>(PlainPath("/dev/full"), true);
  auto healthy = std::make_shared<FileLogger>(PlainPath(healthy_path), true);
  ASSERT_TRUE(failing->Start());
  ASSERT_TRUE(healthy->Start());

  auto manager = std::make_shared<ForwardingManager>();
  // The failing logger comes first, so its reports are raised and nested before the healthy one
  // has received the original line. The healthy file still holds just the two originals.
  manager->Forward(failing);
  manager->Forward(healthy);
  {
    ScopedManager installed(manager);
    Log(Severity::kError, "a line the full device refuses");
    Log(Severity::kError, "and the next one");
  }

  // Each line reaches the manager once; the failing logger's two reports per line reach it nested once
  // and stop there: the manager's other sinks have them, and no file logger writes them on the thread
  // that is still at work inside a file logger.
  EXPECT_EQ(manager->deepest(), 2);
  const std::vector<std::string> texts = manager->texts();
  // Two lines, each followed by its two reports, make 2 * 3 = 6. A line is recorded before any
  // logger sees it, so it precedes its own reports.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[0], "a line the full device refuses");
  EXPECT_NE(texts[1].find("WriteFile(/dev/full) failed with error 28"), std::string::npos);  // ENOSPC
  EXPECT_NE(texts[2].find("checks failed ['ret != count']"), std::string::npos);
  EXPECT_EQ(texts[3], "and the next one");
  EXPECT_EQ(ReadFile(healthy_path), "a line the full device refuses\nand the next one\n");
}

TEST(FileLogger, AnUnstartedLoggerFedItsOwnReportsStops) {
  auto logger = std::make_shared<FileLogger>(FileLoggerOptions{}, true);
  auto manager = std::make_shared<ForwardingManager>();
  manager->Forward(logger);
  {
    ScopedManager installed(manager);
    Log(Severity::kInfo, "nowhere to go");
  }
  // The line is at depth 1 and the report about it at depth 2. Handing that report to the same
  // logger raises no further one, otherwise the depth would climb to kRunaway.
  EXPECT_EQ(manager->deepest(), 2);
  EXPECT_EQ(manager->texts().size(), 2u);  // the line and one "checks failed ['!is_initialized_']"
}

// Lines of several threads stay whole: every line comes out exactly once, none cut or mixed.
TEST(FileLogger, LinesOfConcurrentThreadsStayWhole) {
  TempDir dir;
  const std::string path = dir.File("threads.log");
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 2000;
  auto line_of = [](int thread, int n) {
    // Lengths vary from 1 to 300 letters, and each thread has its own letter, so a mixed line is
    // recognisable. Thread 2 with n = 10 gives (370 + 22) % 300 + 1 = 93 times 'c'.
    return "T" + std::to_string(thread) + " #" + std::to_string(n) + " " +
           std::string(static_cast<size_t>(1 + (n * 37 + thread * 11) % 300), static_cast<char>('a' + thread)) +
           "\n";
  };
  {
    FileLogger logger(PlainPath(path), true);
    ASSERT_TRUE(logger.Start());
    // Counts the four writers and this thread, so the flushes below overlap with the writing
    // instead of running before it.
    std::barrier start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads are starting.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int n = 0; n < kLinesPerThread; ++n) Write(logger, line_of(t, n));
      });
    }
    start.arrive_and_wait();
    for (int n = 0; n < 200; ++n) logger.CheckAndFlush();
    // Joining inside the block guarantees that no writer still uses the logger when the block
    // destroys it.
    for (auto& thread : threads) thread.join();
  }
  std::vector<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kLinesPerThread; ++n) {
      std::string line = line_of(t, n);
      line.pop_back();
      expected.push_back(line);
    }
  }
  std::vector<std::string> lines = Lines(ReadFile(path));
  // The order between threads is not fixed, so both sides are sorted. Thread and line numbers make
  // each line unique, so a lost or doubled one still shows.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  // Comparing inside EXPECT_TRUE keeps a failure message down to the two counts instead of
  // printing thousands of lines.
  EXPECT_TRUE(lines == expected) << lines.size() << " lines, " << expected.size() << " expected";
}

// A replaced manager's logger may still be writing while its successor's logger has the same file
// open: neither overwrites the other's lines.
TEST(FileLogger, TwoLoggersOnOneFileKeepEachOthersLines) {
  TempDir dir;
  const std::string path = dir.File("gateway.log");
  FileLogger old_logger(PlainPath(path), true);
  FileLogger new_logger(PlainPath(path), true);
  // Both open the file while it is empty. With a private write position each, "new 1" would land
  // at offset 0 on top of "old 1", which has the same length.
  ASSERT_TRUE(old_logger.Start());
  ASSERT_TRUE(new_logger.Start());
  Write(old_logger, "old 1\n");
  Write(new_logger, "new 1\n");
  Write(old_logger, "old 2\n");
  Write(new_logger, "new 2\n");
  EXPECT_EQ(ReadFile(path), "old 1\nnew 1\nold 2\nnew 2\n");
}

}  // namespace
}  // namespace oxel::log
