#include "oxel/mt5_common/mt5_logger_manager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#include "allocation_counter.h"
#include "oxel/core/crash_dump.h"
#include "oxel/mt5_server/control.h"
#include "oxel/peers/http_sink.h"
#include "oxel/platform/process.h"
#include "oxel/platform/utf.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/death_test_folder.h"
#include "oxel/support/temp_dir.h"

namespace oxel::mt5 {
namespace {

using log::Severity;
using testing::ReadFile;
using testing::ScopedLogCapture;
using testing::TempDir;

constexpr auto kWait = std::chrono::seconds(10);

// The stand-in's API object as the journal of the manager under test.
class Mt5LoggerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mt5server::Control().Reset();
    mt5api::MTGatewayInfo info{};
    ASSERT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
  }
  // The managers are local to the test bodies and so are gone before the API object they write to
  // is released. api_ is still null when SetUp failed before creating it.
  void TearDown() override {
    if (api_) api_->Release();
    mt5server::Control().Reset();
  }

  static std::vector<std::string> JournalTexts() {
    std::vector<std::string> texts;
    for (const auto& line : mt5server::Control().Journal()) texts.push_back(platform::Utf16ToUtf8(line.text));
    return texts;
  }

  // Points the Slack logger at the local sink. Error lines pass the minimum severity given here,
  // which the tests below rely on.
  static log::SlackLoggerConfiguration SlackTo(const peers::HttpSink& sink) {
    return log::SlackLoggerConfiguration(R"({"MessageHeader": "gw", "Webhook": ")" + sink.Url("/hook") +
                                         R"(", "Verbosity": 1, "MinSeverity": 5})");
  }

  // Logs a line flagged as a check line, which reaches the sinks only while the manager is
  // verbose. Process, thread, file and line are fixed, so the prefix is known in advance:
  // "[P1:T2][ERROR in file.cpp:3, oxel::F] ".
  static void CheckLine(MT5LoggerManager& manager, const char* message) {
    manager.LogWithPrefix(log::LogContext{}, true, log::kErrorPrefixFormat, 1, 2, "file.cpp", 3, "oxel::F", nullptr,
                          Severity::kError, "checks failed ['%s']", message);
  }

  mt5api::IMTGatewayAPI* api_ = nullptr;
  TempDir dir_;
};

TEST_F(Mt5LoggerManagerTest, ACheckLineReachesNoSinkWhileAPlainErrorReachesAllThree) {
  peers::HttpSink slack;
  ASSERT_TRUE(slack.IsListening());
  // A plain path with braces: it must stay a literal file name, not a name template.
  const std::string log_file = dir_.File("gw{YYYY}.log");
  {
    // The manager lives only in this block and is never flushed, so its end alone must leave the
    // journal and the file written before they are read below.
    MT5GatewayLoggerManager manager(log_file, SlackTo(slack), api_);
    ASSERT_TRUE(manager.HasFileLogger());
    ASSERT_TRUE(manager.HasSlackLogger());
    CheckLine(manager, "!impl_");
    manager.Log(log::LogContext{}, false, nullptr, Severity::kError, "engine %s is down", "ME1");
    // The post travels over HTTP, so it is awaited while the manager still exists.
    ASSERT_TRUE(slack.WaitForRequests(1, kWait));
  }
  EXPECT_EQ(JournalTexts(), std::vector<std::string>{"engine ME1 is down"});
  EXPECT_EQ(mt5server::Control().Journal()[0].code, mt5api::kJournalError);
  EXPECT_EQ(ReadFile(log_file), "engine ME1 is down\n");
  const auto posts = slack.Requests();
  // Two lines were logged but only one was posted: the check line did not reach Slack either.
  ASSERT_EQ(posts.size(), 1u);
  // The quote right after "down" proves that the line feed written to the file is not part of the
  // Slack text.
  EXPECT_NE(posts[0].body.find("\"text\":\"engine ME1 is down\""), std::string::npos) << "no line feed for Slack";
}

TEST_F(Mt5LoggerManagerTest, WithVerbosityOnACheckLineCarriesItsPrefixToTheSinks) {
  const std::string log_file = dir_.File("gw.log");
  MT5GatewayLoggerManager manager(log_file, log::SlackLoggerConfiguration(), api_);
  // The same call as in the test above now gets through, since verbosity is the only thing that
  // held the check line back.
  manager.SetVerbosity(true);
  CheckLine(manager, "!impl_");
  manager.Flush();
  const std::string line = "[P1:T2][ERROR in file.cpp:3, oxel::F] checks failed ['!impl_']";
  EXPECT_EQ(JournalTexts(), std::vector<std::string>{line});
  EXPECT_EQ(ReadFile(log_file), line + "\n");
}

TEST_F(Mt5LoggerManagerTest, TheLongestLineFitsWithItsLineFeedAndALongerOneIsCutNotDropped) {
  const std::string log_file = dir_.File("gw.log");
  MT5GatewayLoggerManager manager(log_file, log::SlackLoggerConfiguration(), api_);
  // 16381 characters are the longest text that is kept whole; with its line feed it takes 16382
  // bytes in the file.
  const std::string longest(16381, 'x');
  manager.Log(log::LogContext{}, false, nullptr, Severity::kInfo, "%s", longest.c_str());
  manager.Flush();
  EXPECT_EQ(ReadFile(log_file).size(), 16382u);

  const std::string longer(40000, 'y');
  manager.Log(log::LogContext{}, false, nullptr, Severity::kInfo, "%s", longer.c_str());
  manager.Flush();
  const std::string file = ReadFile(log_file);
  // The text of 40000 characters was cut to the same 16381, and its line feed was still added, so
  // the next line would start on a line of its own.
  ASSERT_EQ(file.size(), 2u * 16382u);
  EXPECT_EQ(file.substr(16382), std::string(16381, 'y') + "\n");
}

TEST_F(Mt5LoggerManagerTest, JournalCodesBySeverity) {
  EXPECT_EQ(MT5LoggerManager::JournalCode(Severity::kFatal), 3u);
  EXPECT_EQ(MT5LoggerManager::JournalCode(Severity::kError), 2u);
  EXPECT_EQ(MT5LoggerManager::JournalCode(Severity::kWarning), 1u);
  EXPECT_EQ(MT5LoggerManager::JournalCode(Severity::kInfo), 0u);
  EXPECT_EQ(MT5LoggerManager::JournalCode(Severity::kDebug), 0u);
  // A severity given as the bare number 4 takes the error code and does not fall through to the
  // plain code 0.
  EXPECT_EQ(MT5LoggerManager::JournalCode(static_cast<Severity>(4)), 2u);
}

TEST_F(Mt5LoggerManagerTest, WithoutSlackAndFileOnlyTheJournalGetsLines) {
  // An empty file name and a default Slack configuration each mean that this sink does not exist.
  MT5GatewayLoggerManager manager("", log::SlackLoggerConfiguration(), api_);
  EXPECT_FALSE(manager.HasFileLogger());
  EXPECT_FALSE(manager.HasSlackLogger());
  manager.Log(log::LogContext{}, false, nullptr, Severity::kWarning, "only %d", 1);
  manager.Flush();
  EXPECT_EQ(JournalTexts(), std::vector<std::string>{"only 1"});
  EXPECT_EQ(mt5server::Control().Journal()[0].code, mt5api::kJournalWarning);
}

TEST_F(Mt5LoggerManagerTest, IllFormedTextStillReachesTheJournalWithReplacementCharacters) {
  const std::string log_file = dir_.File("gw.log");
  MT5GatewayLoggerManager manager(log_file, log::SlackLoggerConfiguration(), api_);
  // The literal is split because the a would otherwise be read as part of the \xFF escape.
  manager.Log(log::LogContext{}, false, nullptr, Severity::kInfo, "group %s", "r\xFF" "al");
  manager.Flush();
  ASSERT_EQ(mt5server::Control().Journal().size(), 1u);
  // The journal takes UTF-16, so the stray byte has to become U+FFFD there, while the file gets
  // the bytes without any conversion.
  EXPECT_EQ(mt5server::Control().Journal()[0].text, u"group r\uFFFDal");
  EXPECT_EQ(ReadFile(log_file), "group r\xFF" "al\n") << "the file keeps the bytes as they were";
}

TEST_F(Mt5LoggerManagerTest, SinksAreFixedAtConstruction) {
  // The refusal is looked for in this capture, not in the sinks of the manager under test.
  ScopedLogCapture capture;
  MT5GatewayLoggerManager manager("", log::SlackLoggerConfiguration(), api_);
  EXPECT_FALSE(manager.AddLogger(nullptr));
  EXPECT_TRUE(capture->Contains("oxel::mt5::MT5LoggerManager::AddLogger] not implemented"));
}

// New sinks replace the old ones; the verbose flag, and so the manager its holders share, stay.
TEST_F(Mt5LoggerManagerTest, NewSinksKeepTheVerbosityAndTheOpenFileOfTheSameName) {
  peers::HttpSink slack;
  ASSERT_TRUE(slack.IsListening());
  const std::string first = dir_.File("first.log");
  const std::string second = dir_.File("second.log");
  MT5GatewayLoggerManager manager(first, log::SlackLoggerConfiguration(), api_);
  manager.SetVerbosity(true);
  CheckLine(manager, "one");
  // The file name is unchanged, so "two" must be added after "one" in the file; starting the file
  // anew would lose the first line.
  manager.SetSinks(first, SlackTo(slack));
  EXPECT_TRUE(manager.HasSlackLogger());
  CheckLine(manager, "two");
  // Waits for the post of "two" before the next SetSinks takes the Slack logger away.
  ASSERT_TRUE(slack.WaitForRequests(1, kWait));
  manager.SetSinks(second, log::SlackLoggerConfiguration());
  EXPECT_FALSE(manager.HasSlackLogger());
  CheckLine(manager, "three");
  manager.Flush();
  EXPECT_EQ(JournalTexts().size(), 3u) << "still verbose";
  const std::string prefix = "[P1:T2][ERROR in file.cpp:3, oxel::F] checks failed ['";
  EXPECT_EQ(ReadFile(first), prefix + "one']\n" + prefix + "two']\n");
  EXPECT_EQ(ReadFile(second), prefix + "three']\n");
  // SetSinks with an empty name also removes a file logger that is already open.
  manager.SetSinks("", log::SlackLoggerConfiguration());
  EXPECT_FALSE(manager.HasFileLogger());
}

// Lines keep arriving whole while another thread replaces the sinks under them.
TEST_F(Mt5LoggerManagerTest, LinesArriveWholeWhileTheSinksAreReplaced) {
  const std::string log_file = dir_.File("gw.log");
  MT5GatewayLoggerManager manager(log_file, log::SlackLoggerConfiguration(), api_);
  constexpr int kLines = 300;
  std::thread writer([&manager] {
    for (int i = 0; i < kLines; ++i) manager.Log(log::LogContext{}, false, nullptr, Severity::kInfo, "line %d", i);
  });
  // Even rounds set the file, odd rounds take it away, and the last one, 99, leaves none. Lines
  // written while there is no file are missing from it, so only the journal can be held to the
  // full count of 300.
  for (int i = 0; i < 100; ++i) manager.SetSinks(i % 2 == 0 ? log_file : std::string(), log::SlackLoggerConfiguration());
  writer.join();
  manager.Flush();
  EXPECT_EQ(JournalTexts().size(), static_cast<size_t>(kLines));
  const std::string file = ReadFile(log_file);
  for (size_t start = 0; start < file.size();) {
    const size_t end = file.find('\n', start);
    // Stops the test when the last line has no line feed. Going on would set start to npos + 1,
    // which is 0, and the loop would never end.
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(file.compare(start, 5, "line "), 0);
    start = end + 1;
  }
}

TEST_F(Mt5LoggerManagerTest, LinesFromManyThreadsArriveWholeWhileVerbosityChanges) {
  const std::string log_file = dir_.File("gw.log");
  MT5GatewayLoggerManager manager(log_file, log::SlackLoggerConfiguration(), api_);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads are already running.
    threads.emplace_back([&manager, t] {
      for (int i = 0; i < kLines; ++i) {
        manager.Log(log::LogContext{}, false, nullptr, Severity::kInfo, "thread %d line %d", t, i);
        CheckLine(manager, "racing");
      }
    });
  }
  threads.emplace_back([&manager] {
    // Ends with verbosity off, but how many of the "racing" lines fall into a verbose moment
    // depends on the timing.
    for (int i = 0; i < kLines; ++i) manager.SetVerbosity(i % 2 == 0);
  });
  for (auto& thread : threads) thread.join();
  manager.Flush();

  const std::string file = ReadFile(log_file);
  size_t plain = 0;
  size_t start = 0;
  while (start < file.size()) {
    const size_t end = file.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = file.substr(start, end - start);
    // The plain lines are counted, as none of the 4 * 200 may be lost. The check lines cannot be
    // counted, so each one that did arrive must be complete, prefix included.
    if (line.rfind("thread ", 0) == 0) ++plain;
    else EXPECT_EQ(line, "[P1:T2][ERROR in file.cpp:3, oxel::F] checks failed ['racing']");
    start = end + 1;
  }
  EXPECT_EQ(plain, static_cast<size_t>(kThreads * kLines));
}

// A manager whose journal keeps its lines and can be held: WriteToJournal then waits until released, as
// a slow MT5 server would keep the manager's thread.
class HeldJournalManager final : public MT5LoggerManager {
 public:
  using MT5LoggerManager::MT5LoggerManager;
  // WriteToJournal runs on the manager's thread and uses the members of this class. Stop has to
  // finish that work here, because the base destructor runs only after these members are
  // destroyed.
  ~HeldJournalManager() override { Stop(); }

  void WriteToJournal(uint32_t /*code*/, const std::u16string& text) override {
    std::unique_lock lock(mutex_);
    // The predicate is checked before the wait and after each wake-up, so a journal that is not
    // held never blocks and a spurious wake-up does no harm.
    changed_.wait(lock, [&] { return !held_; });
    journal_.push_back(platform::Utf16ToUtf8(text));
    // The text and its thread are added under the same lock, so both lists have the same length
    // and order.
    journal_threads_.push_back(platform::CurrentThreadId());
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    // Notified after the lock is given up, so the woken thread can take the mutex at once. Whoever
    // holds the journal must call this before Stop, or the writing thread would stay in its wait.
    changed_.notify_all();
  }
  std::vector<std::string> Journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
  }
  std::vector<int32_t> JournalThreads() const {
    std::lock_guard lock(mutex_);
    return journal_threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<std::string> journal_;
  std::vector<int32_t> journal_threads_;
};

void LogPlain(log::ILoggerManager& manager, const char* format, int n) {
  manager.Log(log::LogContext{}, false, nullptr, Severity::kInfo, format, n);
}

// "line <n>" written from its number, by whichever thread writes the line out.
size_t WriteNumberedLine(const void* fields, size_t size, char* text, size_t room) {
  int n = 0;
  if (size != sizeof(n)) return 0;
  std::memcpy(&n, fields, sizeof(n));
  const std::string_view word = "line ";
  std::memcpy(text, word.data(), word.size());
  // One byte of the room is kept back for the terminating zero; the returned length does not count
  // it.
  char* end = std::to_chars(text + word.size(), text + room - 1, n).ptr;
  *end = '\0';
  return static_cast<size_t>(end - text);
}

// Line n: plain for an even n, deferred for an odd one; the same text either way.
void LogLine(log::ILoggerManager& manager, int n) {
  if (n % 2 == 0) return LogPlain(manager, "line %d", n);
  // n is gone when this function returns, so the manager has to take over its bytes during the
  // call and not keep the pointer.
  manager.LogDeferred(log::LogContext{}, false, Severity::kInfo, {&WriteNumberedLine, &n, sizeof(n)});
}

// The expected file content for the numbers from "from" up to, but not including, "to", each on
// its own line.
std::string Numbered(const char* word, int from, int to) {
  std::string lines;
  for (int i = from; i < to; ++i) lines += word + std::to_string(i) + "\n";
  return lines;
}

// The caller formats and queues; the journal and the file are written on the manager's own thread,
// and the lines logged before Stop are written by then; after it, lines are written as they come.
TEST_F(Mt5LoggerManagerTest, TheSinksAreWrittenOnTheManagersThreadAndStopWritesWhatItHolds) {
  const std::string log_file = dir_.File("gw.log");
  HeldJournalManager manager(log_file, log::SlackLoggerConfiguration());
  // Held before the first line is logged, so the manager's thread cannot get past any line while
  // the caller queues all 100.
  manager.Hold();
  for (int i = 0; i < 100; ++i) LogLine(manager, i);
  // If logging waited for the journal, the test would hang in the loop above. The empty file also
  // shows that a line goes to the journal first and to the file after it.
  EXPECT_EQ(ReadFile(log_file), "") << "the caller did not wait for the held journal";
  manager.Release();
  manager.Stop();
  EXPECT_EQ(ReadFile(log_file), Numbered("line ", 0, 100));
  const std::vector<int32_t> threads = manager.JournalThreads();
  ASSERT_EQ(threads.size(), 100u);
  for (const int32_t thread : threads) EXPECT_NE(thread, platform::CurrentThreadId());

  // The manager has no thread of its own any more, so a plain and a deferred line are both written
  // by the caller, and the file can be read without a Flush.
  LogPlain(manager, "after %d", 0);
  LogLine(manager, 101);
  EXPECT_EQ(ReadFile(log_file), Numbered("line ", 0, 100) + "after 0\nline 101\n") << "written at once";
  EXPECT_EQ(manager.JournalThreads().back(), platform::CurrentThreadId());
}

// After its first line, a thread logs without a single allocation: its buffer is its own and the
// journal's UTF-16 copy is made on the manager's thread.
TEST_F(Mt5LoggerManagerTest, AThreadLogsWithoutAllocatingAfterItsFirstLine) {
  const std::string log_file = dir_.File("gw.log");
  MT5GatewayLoggerManager manager(log_file, log::SlackLoggerConfiguration(), api_);
  // Verbose, so that the check lines are really formatted and queued and do not drop out early.
  manager.SetVerbosity(true);
  // A new thread is sure to start without a buffer from an earlier test; its first line sets that
  // up before the counting begins.
  std::thread([&] {
    LogPlain(manager, "first line %d", 0);
    const uint64_t before = bench::ThreadAllocations();
    for (int i = 0; i < 500; ++i) {
      LogPlain(manager, "'%d': market execution, request id 7, #0 buy 0.10000000 in EURUSD", i);
      CheckLine(manager, "!impl_");
      // 2 * i + 1 is always odd, so this takes the deferred path, and each round covers a plain, a
      // check and a deferred line.
      LogLine(manager, 2 * i + 1);
    }
    EXPECT_EQ(bench::ThreadAllocations() - before, 0u);
  }).join();
  manager.Flush();
  // The first line plus 500 rounds of three lines: none was dropped to avoid an allocation.
  EXPECT_EQ(JournalTexts().size(), 1501u);
}

// --- Crashes. Each death test runs its statement in a fresh run of this binary ("threadsafe" style);
// the parent hands the child its folder through the environment and reads the log file afterwards.

constexpr char kFolderVariable[] = "OXEL_LOG_CRASH_TEST_FOLDER";

class Mt5LoggerManagerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    folder_ = std::make_unique<testing::DeathTestFolder>(kFolderVariable);
    root_ = folder_->path();
  }
  void TearDown() override { folder_.reset(); }

  // Runs in the child process only. The settings are filled in before the handler is installed,
  // and abort skips the destructors, so neither Stop nor Flush writes the queue: what reaches the
  // file does so through the manager's thread or the crash handler.
  [[noreturn]] void LogThenCrash(const std::string& log_file, bool held, int lines) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // a core file would land in the folder
    core::GetCrashDumpSettings() = {(root_ / "crash").string(), "1"};
    core::InstallCrashHandler();
    HeldJournalManager manager(log_file, log::SlackLoggerConfiguration());
    // With the journal held, the manager's thread is stuck at the first line and the others are
    // still waiting when the process aborts.
    if (held) manager.Hold();
    for (int i = 0; i < lines; ++i) LogLine(manager, i);
    std::abort();
  }

  std::filesystem::path root_;
  std::unique_ptr<testing::DeathTestFolder> folder_;
};

// A process that crashes right after logging loses none of its lines, whether the manager's thread was
// writing freely or held by the journal: the crash handler writes what is still queued into the log
// file, in order, before the dump, the texts of deferred lines written from their fields.
TEST_F(Mt5LoggerManagerCrashTest, TheLinesStillQueuedReachTheLogFileBeforeTheDump) {
  constexpr int kLines = 2000;
  for (const bool held : {false, true}) {
    const std::string log_file = (root_ / (held ? "held.log" : "free.log")).string();
    // The child must still die from SIGABRT, so the crash handler may not turn the crash into a
    // normal exit.
    EXPECT_EXIT(LogThenCrash(log_file, held, kLines), ::testing::KilledBySignal(SIGABRT), "");
    // The comparison of the whole file rules out missing, repeated and reordered lines, including
    // one the manager's thread was busy with when the process crashed.
    EXPECT_EQ(ReadFile(log_file), Numbered("line ", 0, kLines)) << (held ? "held" : "free");
  }
}

TEST(Mt5LogFileName, InTheGatewaysFolderUnlessTheOlderLayoutsFileExists) {
  ScopedLogCapture capture;
  TempDir dir;
  // The log file name is derived from the executable's path, which is process-wide; the old value
  // is kept and put back at the end for the tests that follow.
  const std::string previous = platform::SetExecutablePathForTests(dir.File("mt5_gateway"));
  EXPECT_EQ(MT5GatewayLoggerManager::GetFileLoggerFileName("gw-1"), dir.File("gw-1/mt5_gateway.log"));
  EXPECT_FALSE(capture->Contains("checks failed"));

  // Once a log file lies directly beside the executable, it wins over the one in the gateway's
  // folder, and a check line reports that the older place is in use.
  testing::WriteFile(dir.File("mt5_gateway.log"), "old\n");
  EXPECT_EQ(MT5GatewayLoggerManager::GetFileLoggerFileName("gw-1"), dir.File("mt5_gateway.log"));
  EXPECT_TRUE(capture->Contains("checks failed ['std::filesystem::exists(old_log_location)']"));
  platform::SetExecutablePathForTests(previous);
}

}  // namespace
}  // namespace oxel::mt5
