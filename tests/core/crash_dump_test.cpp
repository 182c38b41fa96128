/*
 * Checks crash dumps in three stages: the file name on its own, a dump written by a direct call,
 * and whole processes that crash inside a guarded region. The first two stages and the alternate
 * signal stack checks run in the test process, so the writer's fixture saves and restores the
 * global settings, the clock and the working directory. The crash tests use two processes: the
 * child sets the folder and the clock and dies, then the parent judges the exit signal, the stderr
 * text and the files left behind. Replacing the clock makes file names predictable and exposes a
 * second dump as a second file.
 */
#include "oxel/core/crash_dump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "oxel/support/death_test_folder.h"
#include "oxel/support/temp_dir.h"

namespace oxel::core {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr char kVersion[] = "322.222.23749";
constexpr int64_t kCrashTime = 1714737529;  // 2024-05-03 11:58:49 UTC
// The name that kCrashTime and kVersion produce together; change one of the three and the others
// must follow.
constexpr char kCrashFileName[] = "20240503_115849_v322.222.23749.dmp";

// Relies on the returned length leaving out the terminator. A refused call returns 0 and so gives
// an empty string.
std::string FileName(int64_t seconds, const char* version) {
  char buffer[256];
  const size_t length = FormatCrashDumpFileName(seconds, version, buffer);
  return std::string(buffer, length);
}

// The error code overload makes a folder that cannot be opened read as an empty list, so a test
// fails on its comparison and not on an exception. Sorting is needed because directory order is
// unspecified.
std::vector<std::string> Entries(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Moves on by one character after a match, so overlapping matches count: "aa" is found twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
  return count;
}

TEST(CrashDumpFileName, IsTheUtcTimeThenTheVersion) {
  struct Case {
    int64_t seconds;
    const char* version;
    const char* name;
  };
  // Times before 1970 need a division that rounds down: -1 / 86400 is 0 in C++, which would give
  // the first day of 1970, while the expected name is the last second of 1969. A null version is
  // accepted and adds nothing after the "v".
  const Case cases[] = {
      {kCrashTime, kVersion, kCrashFileName},
      {0, "1", "19700101_000000_v1.dmp"},
      {-1, "1", "19691231_235959_v1.dmp"},
      {951782400, "2", "20000229_000000_v2.dmp"},        // leap day of a year divisible by 400
      {4107542399, "2", "21000228_235959_v2.dmp"},       // 2100 has no leap day
      {4107542400, "2", "21000301_000000_v2.dmp"},
      {1735689599, "2", "20241231_235959_v2.dmp"},       // last second of a leap year
      {-11670912000, "2", "16000301_000000_v2.dmp"},
      {-2203932304, "2", "19000228_123456_v2.dmp"},
      {253402300799, "2", "99991231_235959_v2.dmp"},
      {kCrashTime, "", "20240503_115849_v.dmp"},
      {kCrashTime, nullptr, "20240503_115849_v.dmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileName(c.seconds, c.version), c.name) << c.seconds;
}

TEST(CrashDumpFileName, AgreesWithTheCLibraryOverCenturies) {
  // From 1901 to 2400 in steps that visit every time of day, month and leap rule.
  for (int64_t seconds = -2'100'000'000; seconds < 13'500'000'000; seconds += 86'400 * 37 + 3'607) {
    // A step is 37 days, one hour and seven seconds, which makes nearly 4,900 comparisons. The
    // upper bound of 13.5 billion does not fit in 32 bits, so this needs a 64-bit time_t.
    const time_t t = static_cast<time_t>(seconds);
    tm civil{};
    ASSERT_NE(gmtime_r(&t, &civil), nullptr);
    char expected[64];
    const size_t length = strftime(expected, sizeof(expected), "%Y%m%d_%H%M%S_v7.dmp", &civil);
    ASSERT_EQ(FileName(seconds, "7"), std::string(expected, length)) << seconds;
  }
}

TEST(CrashDumpFileName, RefusesABufferTooSmallForTheNameAndItsTerminator) {
  // The name has 34 characters, so 35 bytes are needed and the call returns 34.
  const size_t needed = sizeof(kCrashFileName);  // with the terminator
  std::vector<char> exact(needed, 'x');
  EXPECT_EQ(FormatCrashDumpFileName(kCrashTime, kVersion, exact), needed - 1);
  EXPECT_STREQ(exact.data(), kCrashFileName);

  // Filled with 'x' so that a '\0' in front proves the refusing call wrote it: a caller that
  // ignores the 0 still finds an empty string. The empty span below has no byte for even that.
  std::vector<char> short_by_one(needed - 1, 'x');
  EXPECT_EQ(FormatCrashDumpFileName(kCrashTime, kVersion, short_by_one), 0u);
  EXPECT_EQ(short_by_one[0], '\0');
  EXPECT_EQ(FormatCrashDumpFileName(kCrashTime, kVersion, std::span<char>()), 0u);
}

int64_t FixedClock() { return kCrashTime; }

// Each dump takes the next second, so that a second dump of one crash would be a second file.
std::atomic<int64_t> g_next_second{kCrashTime};
// fetch_add returns the value before the addition, so the first dump gets kCrashTime and with it
// kCrashFileName, and a second would end in 115850. Atomic because crashing threads may ask for
// the time together.
int64_t CountingClock() { return g_next_second.fetch_add(1); }

// Runs the test's working directory and crash settings in a temporary folder, and puts them back.
class CrashDumpWriterTest : public ::testing::Test {
 protected:
  // The settings are saved before they are overwritten, and the directory before it is changed.
  // GetCrashDumpSettings gives access to the live object, so assigning to its result changes what
  // the writer sees.
  void SetUp() override {
    saved_settings_ = GetCrashDumpSettings();
    GetCrashDumpSettings() = {"", kVersion};
    saved_directory_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // The working directory moves back before dir_ is destroyed, so the process is not left standing
  // in the temporary folder. A null clock brings back the system time.
  void TearDown() override {
    fs::current_path(saved_directory_);
    GetCrashDumpSettings() = saved_settings_;
    SetCrashDumpClockForTests(nullptr);
  }

  TempDir dir_;
  CrashDumpSettings saved_settings_;
  fs::path saved_directory_;
};

TEST_F(CrashDumpWriterTest, ADumpInTheSameSecondReplacesTheEarlierFile) {
  // 20,000 lines of 16 bytes make 320,000 bytes, so that a shorter dump written over them without
  // truncating the file would leave old lines at its end.
  std::string stale;
  for (int i = 0; i < 20000; ++i) stale += "stale dump line\n";
  WriteFile(dir_.File(kCrashFileName), stale);
  SetCrashDumpClockForTests(&FixedClock);

  // The fault is described by hand and no signal is raised, so the test process lives on. The
  // address 0x28 must appear padded to 16 hexadecimal digits.
  ExceptionPointers fault;
  fault.signal = SIGSEGV;
  fault.address = reinterpret_cast<const void*>(0x28);
  fault.description = "second crash";
  WriteMiniDump(&fault);

  // One entry, under the old name: neither a second dump nor a helper file may stay behind.
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{kCrashFileName});
  const std::string dump = ReadFile(dir_.File(kCrashFileName));
  EXPECT_EQ(dump.find("stale dump line"), std::string::npos);
  EXPECT_NE(dump.find("version: 322.222.23749\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("address: 0x0000000000000028\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("description: second crash\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nbacktrace:\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nmemory map:\n"), std::string::npos) << dump;
}

// What a thread's alternate signal stack is when its thread-local objects are destroyed. Made before
// the stack is given, so destroyed after the stack's own release.
struct StackAtThreadEnd {
  stack_t* out = nullptr;
  // With a null first argument sigaltstack changes nothing and reports the stack in force.
  ~StackAtThreadEnd() {
    if (out) sigaltstack(nullptr, out);
  }
};

TEST(CrashGuardAlternateStack, IsGivenOnceAndKeptUntilTheThreadEndsWhenThePreviousOneIsRestored) {
  stack_t before{}, given{}, again{}, at_end{};
  // Needs a thread of its own because the release under test happens when the thread ends. The
  // join comes before the checks, so at_end has been filled in by then.
  std::thread([&] {
    thread_local StackAtThreadEnd recorder;
    recorder.out = &at_end;
    // A failed ASSERT leaves the lambda and not the test, so the expectations after the join still
    // run.
    ASSERT_EQ(sigaltstack(nullptr, &before), 0);
    detail::EnsureAlternateSignalStack();
    ASSERT_EQ(sigaltstack(nullptr, &given), 0);
    detail::EnsureAlternateSignalStack();  // as every later guarded region on the thread does
    ASSERT_EQ(sigaltstack(nullptr, &again), 0);
  }).join();

  EXPECT_EQ(given.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(given.ss_size, 64u * 1024);
  EXPECT_EQ(again.ss_sp, given.ss_sp);  // kept, not made again
  EXPECT_EQ(again.ss_size, given.ss_size);
  // Compared with what the thread started with and not with a disabled stack, since a runtime such
  // as a sanitizer may have given the thread one already.
  EXPECT_EQ(at_end.ss_sp, before.ss_sp);
  EXPECT_EQ(at_end.ss_size, before.ss_size);
  EXPECT_EQ(at_end.ss_flags, before.ss_flags);
}

TEST(CrashGuardAlternateStack, KeepsAThreadsOwnStackWhenItIsLargeEnough) {
  std::thread([] {
    // Twice the 64 KiB that the test above asks for, so there is no reason to replace it.
    std::vector<char> own(128 * 1024);
    stack_t mine{};
    mine.ss_sp = own.data();
    mine.ss_size = own.size();
    stack_t previous{};
    ASSERT_EQ(sigaltstack(&mine, &previous), 0);
    detail::EnsureAlternateSignalStack();
    stack_t after{};
    ASSERT_EQ(sigaltstack(nullptr, &after), 0);
    EXPECT_EQ(after.ss_sp, own.data());
    // SS_ONSTACK is a state that the kernel reports, not a setting to ask for, so it is cleared
    // before the old stack is handed back.
    previous.ss_flags &= ~SS_ONSTACK;
    ASSERT_EQ(sigaltstack(&previous, nullptr), 0);  // the vector's memory goes before the thread does
  }).join();
}

// --- Crashes. Each death test runs its statement in a fresh run of this binary ("threadsafe" style);
// the parent hands the child its folder through the environment and checks the files afterwards. The
// handlers are installed only in those children.

constexpr char kFolderVariable[] = "OXEL_CRASH_DUMP_TEST_FOLDER";

// Matches the child's stderr: contains `expected` and no sanitizer report (the child dies by abort, so a
// report would change nothing else).
class StderrMatcher : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit StderrMatcher(std::string expected) : expected_(std::move(expected)) {}
  // Address and thread sanitizer reports carry the word "Sanitizer" while undefined behaviour
  // reports say "runtime error", so both are looked for.
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    return text.find(expected_) != std::string::npos && text.find("Sanitizer") == std::string::npos &&
           text.find("runtime error") == std::string::npos;
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "contains \"" << expected_ << "\" and no sanitizer report";
  }

 private:
  std::string expected_;
};

::testing::Matcher<const std::string&> Stderr(std::string expected = "") {
  // The Matcher takes ownership of the raw pointer and deletes it.
  return ::testing::Matcher<const std::string&>(new StderrMatcher(std::move(expected)));
}

// Runs inside the EXPECT_EXIT statement and so in the child, which is why nothing is put back. It
// must come before the guarded region, since the crash reads these settings.
void PrepareToCrash(const std::string& crash_folder, CrashDumpClock clock) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);  // a core file would land in the crash folder
  GetCrashDumpSettings() = {crash_folder, kVersion};
  SetCrashDumpClockForTests(clock);
}

// The crash is expected to end the process while the caller waits in join. If the region returned,
// the statement would finish normally and the death test would fail.
void RunGuardedOnAThread(const std::function<void()>& region) {
  std::thread([&] { RunGuarded(region); }).join();
}

// The sanitizers are kept out so that the write reaches the processor as a real fault. The pointer
// itself is volatile too, so the compiler cannot see that it is null and drop or replace the
// store.
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) void WriteThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 42;
}

// Gives the recursion an exit that the compiler must take as possible, because a volatile is read
// afresh in each call.
volatile bool g_stop_recursion = false;

// The addition after the inner call keeps it from being a tail call, which could become a loop
// that uses no stack. With at least 1 KiB per frame, an 8 MiB stack lasts for at most 8,192 calls.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (g_stop_recursion) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

class CrashDumpDeathTest : public ::testing::Test {
 protected:
  // The child runs this SetUp and the test body again up to its own EXPECT_EXIT. Whatever stands
  // before that statement must therefore bear being run twice, as create_directories does with an
  // existing folder.
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    folder_ = std::make_unique<oxel::testing::DeathTestFolder>(kFolderVariable);
    root_ = folder_->path();
  }
  void TearDown() override { folder_.reset(); }

  std::string Dump(const fs::path& folder, const std::string& name) { return ReadFile((folder / name).string()); }

  fs::path root_;
  std::unique_ptr<oxel::testing::DeathTestFolder> folder_;
};

TEST_F(CrashDumpDeathTest, AnEscapedExceptionWritesOneDumpIntoANewCrashFolderThenAborts) {
  struct Case {
    const char* name;
    std::function<void()> region;
    const char* description;
  };
  // An int has no what(), so its dump has to say "(none)" where the standard exception's message
  // would be.
  const Case cases[] = {
      {"standard", [] { throw std::runtime_error("order book lost its bid side"); },
       "description: order book lost its bid side\n"},
      {"other", [] { throw 42; }, "description: (none)\n"},
  };
  for (const auto& c : cases) {
    // Three levels are missing below the root, so the parents have to be made along with the
    // folder.
    const fs::path folder = root_ / c.name / "missing_parent" / "crashlog";
    EXPECT_EXIT(
        {
          PrepareToCrash(folder.string(), &CountingClock);
          RunGuardedOnAThread(c.region);
        },
        ::testing::KilledBySignal(SIGABRT), Stderr());
    EXPECT_EQ(Entries(folder), std::vector<std::string>{kCrashFileName}) << c.name;
    const std::string dump = Dump(folder, kCrashFileName);
    EXPECT_NE(dump.find("signal: 0 (C++ exception)\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find(c.description), std::string::npos) << dump;
  }
}

TEST_F(CrashDumpDeathTest, AFaultWritesOneDumpWithTheSignalAddressBacktraceAndMemoryMap) {
  const fs::path folder = root_ / "crashlog";
  fs::create_directories(folder);
  EXPECT_EXIT(
      {
        PrepareToCrash(folder.string(), &CountingClock);
        RunGuardedOnAThread(&WriteThroughNull);
      },
      ::testing::KilledBySignal(SIGABRT), Stderr());
  ASSERT_EQ(Entries(folder), std::vector<std::string>{kCrashFileName});
  const std::string dump = Dump(folder, kCrashFileName);
  // One string across three lines, so their order and adjacency are checked along with their
  // values.
  EXPECT_NE(dump.find("signal: 11 (SIGSEGV)\naddress: 0x0000000000000000\ninstruction pointer: 0x"),
            std::string::npos)
      << dump;
  const size_t backtrace = dump.find("\nbacktrace:\n");
  const size_t memory_map = dump.find("\nmemory map:\n");
  ASSERT_NE(backtrace, std::string::npos) << dump;
  ASSERT_NE(memory_map, std::string::npos) << dump;
  // The heading brings two line breaks of its own, so at least two more must follow it before the
  // memory map.
  EXPECT_GE(Occurrences(dump.substr(backtrace, memory_map - backtrace), "\n"), 4u) << dump;
  // Searched from the memory map on, so the executable's name in the backtrace does not count.
  EXPECT_NE(dump.find("core_tests", memory_map), std::string::npos) << dump;  // the executable is mapped
}

// The handler cannot run on the stack that has just run out. This passes only if the guarded
// region has given its thread an alternate one.
TEST_F(CrashDumpDeathTest, AStackOverflowStillWritesADump) {
  const fs::path folder = root_ / "crashlog";
  EXPECT_EXIT(
      {
        PrepareToCrash(folder.string(), &CountingClock);
        RunGuardedOnAThread([] { Recurse(0); });
      },
      ::testing::KilledBySignal(SIGABRT), Stderr());
  ASSERT_EQ(Entries(folder), std::vector<std::string>{kCrashFileName});
  EXPECT_NE(Dump(folder, kCrashFileName).find("signal: 11 (SIGSEGV)\n"), std::string::npos);
}

TEST_F(CrashDumpDeathTest, WithNoCrashFolderSetTheDumpLandsInTheWorkingDirectoryAndNoFolderIsMade) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  // The clock is not replaced here, so the parent reads the time on both sides of the child, and
  // the name must match one of the seconds in between.
  const int64_t before = ::time(nullptr);
  EXPECT_EXIT(
      {
        PrepareToCrash("", nullptr);
        fs::current_path(work);
        RunGuardedOnAThread([] { throw std::logic_error("no folder"); });
      },
      ::testing::KilledBySignal(SIGABRT), Stderr());
  const int64_t after = ::time(nullptr);

  // Seen from above the working directory: a crash folder made beside it would show up here.
  EXPECT_EQ(Entries(root_), std::vector<std::string>{"work"});
  const std::vector<std::string> dumps = Entries(work);
  ASSERT_EQ(dumps.size(), 1u);
  bool named_by_the_crash_time = false;  // by the system clock, between the parent's readings
  for (int64_t t = before; t <= after; ++t) named_by_the_crash_time |= dumps[0] == FileName(t, kVersion);
  EXPECT_TRUE(named_by_the_crash_time) << dumps[0];
  EXPECT_NE(Dump(work, dumps[0]).find("description: no folder\n"), std::string::npos);
}

TEST_F(CrashDumpDeathTest, ACrashFolderThatCannotBeEnteredIsReportedAndTheDumpLandsInTheWorkingDirectory) {
  const fs::path work = root_ / "work";
  fs::create_directories(work);
  // A plain file stands where a parent folder should be, so the path can be neither made nor
  // entered. Error 20 is ENOTDIR on Linux.
  WriteFile((root_ / "plain_file").string(), "not a folder");
  const fs::path folder = root_ / "plain_file" / "crashlog";
  EXPECT_EXIT(
      {
        PrepareToCrash(folder.string(), &CountingClock);
        fs::current_path(work);
        RunGuardedOnAThread([] { raise(SIGBUS); });
      },
      ::testing::KilledBySignal(SIGABRT), Stderr("SetCurrentDirectory(" + folder.string() + ") failed with error 20\n"));
  ASSERT_EQ(Entries(work), std::vector<std::string>{kCrashFileName});
  // A signal sent with raise() carries no faulting address.
  EXPECT_NE(Dump(work, kCrashFileName).find("signal: 7 (SIGBUS)\naddress: 0x0000000000000000\n"), std::string::npos);
}

TEST_F(CrashDumpDeathTest, ThreadsCrashingTogetherLeaveOneDump) {
  const fs::path folder = root_ / "crashlog";
  EXPECT_EXIT(
      {
        PrepareToCrash(folder.string(), &CountingClock);
        constexpr int kThreads = 8;
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          // The latch is waited for inside the region, so all eight threads are guarded before one
          // of them crashes. Four fault and four throw, which sets the signal path and the
          // exception path racing for the one dump. The index is captured by value because the
          // loop goes on changing it.
          threads.emplace_back([&start, i] {
            RunGuarded([&start, i] {
              start.arrive_and_wait();
              if (i % 2 == 0) WriteThroughNull();
              throw std::runtime_error("thread crash");
            });
          });
        }
        for (auto& thread : threads) thread.join();
      },
      ::testing::KilledBySignal(SIGABRT), Stderr());
  ASSERT_EQ(Entries(folder), std::vector<std::string>{kCrashFileName});
  // One file alone would not rule out two dumps written into it, so the signal lines are counted
  // as well.
  EXPECT_EQ(Occurrences(Dump(folder, kCrashFileName), "\nsignal: "), 1u);
}

}  // namespace
}  // namespace oxel::core
