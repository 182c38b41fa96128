/*
 * Checks how log lines are formatted, filtered by verbosity and routed to whichever manager is
 * installed. Tests install a recording or counting manager through SetLoggerManager, log through
 * the free functions and macros, then compare the stored text with exact expected strings. The
 * installed manager is state shared by the whole process, so a test that replaces it puts the
 * previous one back before it ends. The formatting tests skip the manager and call the formatters
 * directly, taking vsnprintf's output as the reference for FormatLine. Several expectations depend
 * on source positions, macro argument spelling and function names as the compiler prints them, so
 * moving or renaming code here can change what a test must expect.
 */
#include "oxel/core/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "oxel/platform/process.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::log {
namespace {

// A sink-side view of what a manager passes on: records the formatted text only.
class RecordingManager final : public ILoggerManager {
 public:
  bool AddLogger(std::shared_ptr<LoggerBase>) override { return true; }
  void SetVerbosity(bool verbose) override { verbose_ = verbose; }
  // Applies the verbosity rule itself: a line flagged verbose is dropped until SetVerbosity(true),
  // while an unflagged line is recorded regardless. Tests can therefore tell from the stored lines
  // which flag the caller passed.
  void LogV(const LogContext&, bool verbose, const void*, Severity, const char* format, va_list args) override {
    if (verbose && !verbose_) return;
    char buffer[kLineBufferSize];
    const int length = FormatLine(buffer, format, args);
    // FormatLine returns -1 when there is nothing to write, so the check must come before the
    // cast: -1 as size_t would ask for a huge string.
    if (length > 0) lines.emplace_back(buffer, static_cast<size_t>(length));
  }
  // Same filter as LogV, but the prefix, ids, file, line and function become part of the stored
  // text, so a test can compare a complete prefixed line.
  void LogWithPrefixV(const LogContext&, bool verbose, const char* prefix, int32_t pid, int32_t tid, const char* file,
                      int32_t line, const char* function, const void*, Severity, const char* format,
                      va_list args) override {
    if (verbose && !verbose_) return;
    char buffer[kLineBufferSize];
    const int length = FormatPrefixedLine(buffer, prefix, pid, tid, file, line, function, format, args);
    if (length > 0) lines.emplace_back(buffer, static_cast<size_t>(length));
  }
  bool verbose_ = false;
  std::vector<std::string> lines;
};

// Swaps a manager in for the length of a scope. The constructor keeps what SetLoggerManager
// returns, the manager that was installed before, and the destructor reinstalls it, also when a
// failed ASSERT leaves the test early. Nested uses must unwind in reverse order, which local
// variables do by themselves.
struct Installed {
  explicit Installed(std::shared_ptr<ILoggerManager> manager) : previous(SetLoggerManager(std::move(manager))) {}
  ~Installed() { SetLoggerManager(previous); }
  std::shared_ptr<ILoggerManager> previous;
};

// The line number of the OXEL_CHECK_FAILED call, two lines further down. Inserting or removing a
// line between the two breaks the prefix comparison in the first test.
constexpr int kCheckLine = __LINE__ + 2;
bool FailingCheck(const char* buffer, size_t buffer_size) {
  // The log line quotes this condition exactly as it is spelled, including the missing spaces
  // around ==, so reformatting it changes the text the tests look for.
  if (OXEL_CHECK_FAILED(!buffer || buffer_size==0)) return false;
  return true;
}

TEST(Logger, CheckLinesAreVerboseAndPlainLinesAlwaysPass) {
  auto manager = std::make_shared<RecordingManager>();
  Installed installed(manager);

  // The check still reports failure to its caller while its line is dropped: the recorder starts
  // non-verbose, so only the plain line after it is stored.
  EXPECT_FALSE(FailingCheck(nullptr, 0));
  Log(Severity::kError, "plain %d", 7);
  ASSERT_EQ(manager->lines.size(), 1u);
  EXPECT_EQ(manager->lines[0], "plain 7");  // no prefix, no time, no severity word

  manager->SetVerbosity(true);
  EXPECT_FALSE(FailingCheck(nullptr, 0));
  ASSERT_EQ(manager->lines.size(), 2u);
  char expected[512];
  // Rebuilds the whole prefixed line, so process id, thread id, file, line, function and quoted
  // condition are compared in one go. The {anonymous} part is GCC's spelling of an unnamed
  // namespace.
  std::snprintf(expected, sizeof(expected),
                "[P%d:T%d][ERROR in %s:%d, oxel::log::{anonymous}::FailingCheck] checks failed ['!buffer || "
                "buffer_size==0']",
                platform::CurrentProcessId(), platform::CurrentThreadId(), __FILE__, kCheckLine);
  EXPECT_EQ(manager->lines[1], expected);
}

// Inside a report scope a thread's error, warning and check lines pass whatever the verbosity;
// other threads, plain verbose lines and the thread after the scope keep the rule.
TEST(Logger, AReportScopeWritesItsThreadsErrorLinesWhateverTheVerbosity) {
  auto manager = std::make_shared<RecordingManager>();
  Installed installed(manager);
  {
    ReportScope outer;
    {
      ReportScope inner;
      EXPECT_TRUE(ReportScope::IsActive());
    }
    // The inner scope has ended by now; its end must not switch off the outer one, so the state
    // cannot be a plain flag that a destructor clears.
    EXPECT_TRUE(ReportScope::IsActive()) << "scopes nest";
    EXPECT_FALSE(FailingCheck(nullptr, 0));
    OXEL_LOG_WARNING("restored %s", "x.cfg");
    LogVerbose(Severity::kInfo, "diagnostic detail");
    // Joined before the outer scope closes, so this thread logs while the main thread's scope is
    // active. That shows the scope belongs to one thread and not to the process.
    std::thread([] {
      EXPECT_FALSE(ReportScope::IsActive());
      OXEL_LOG_ERROR("another thread");
    }).join();
  }
  EXPECT_FALSE(ReportScope::IsActive());
  EXPECT_FALSE(FailingCheck(nullptr, 0));
  // Five messages are logged and two remain, the check and the warning made inside the scope. The
  // verbose detail, the other thread's error and the check after the scope are dropped by the
  // non-verbose recorder.
  ASSERT_EQ(manager->lines.size(), 2u);
  EXPECT_NE(manager->lines[0].find("checks failed ['!buffer || buffer_size==0']"), std::string::npos);
  EXPECT_NE(manager->lines[1].find("][WARNING in "), std::string::npos);
  EXPECT_NE(manager->lines[1].find("] restored x.cfg"), std::string::npos);
}

// What is logged before the program's manager exists reaches it once it does: plain lines and the
// error lines of a report scope, in order and as plain lines; verbose lines stay dropped; lines after
// the hand-over go straight on, keeping their verbose flag.
TEST(HoldingLoggerManager, HandsWhatItHeldToTheManagerThatReplacesIt) {
  auto holder = std::make_shared<HoldingLoggerManager>();
  Installed installed(holder);
  Log(Severity::kError, "no trusted engine server key");
  LogVerbose(Severity::kInfo, "diagnostic detail");
  EXPECT_FALSE(FailingCheck(nullptr, 0));
  {
    ReportScope report;
    OXEL_LOG_WARNING("restored %s", "x.cfg");
  }
  Log(Severity::kWarning, "engines allowed a plain session: LD4");

  auto manager = std::make_shared<RecordingManager>();
  holder->HandOver(manager);
  // The recorder is not verbose, so the warning can only arrive if it is handed over as a plain
  // line. The verbose line and the check outside the report scope were dropped before the
  // hand-over.
  ASSERT_EQ(manager->lines.size(), 3u);
  EXPECT_EQ(manager->lines[0], "no trusted engine server key");
  EXPECT_NE(manager->lines[1].find("][WARNING in "), std::string::npos);
  EXPECT_NE(manager->lines[1].find("] restored x.cfg"), std::string::npos);
  EXPECT_EQ(manager->lines[2], "engines allowed a plain session: LD4");

  Log(Severity::kInfo, "after");
  LogVerbose(Severity::kInfo, "verbose after");
  EXPECT_FALSE(FailingCheck(nullptr, 0));
  // Only one of the three later messages is added. The verbose line and the check keep their flag
  // on the way through, and the recorder's own filter drops them.
  ASSERT_EQ(manager->lines.size(), 4u) << "the manager handed to keeps its own verbosity";
  EXPECT_EQ(manager->lines[3], "after");
}

TEST(HoldingLoggerManager, HoldsABoundedNumberOfLinesAndCountsTheRest) {
  auto holder = std::make_shared<HoldingLoggerManager>();
  Installed installed(holder);
  for (size_t i = 0; i < HoldingLoggerManager::kMaxLines + 5; ++i) Log(Severity::kInfo, "line %zu", i);
  auto manager = std::make_shared<RecordingManager>();
  holder->HandOver(manager);
  ASSERT_EQ(manager->lines.size(), HoldingLoggerManager::kMaxLines + 1);
  EXPECT_EQ(manager->lines.front(), "line 0");
  EXPECT_EQ(manager->lines[HoldingLoggerManager::kMaxLines - 1], "line 255");
  EXPECT_EQ(manager->lines.back(), "5 more lines logged before the log was open are not in it");
}

// A console line is on standard error at once and a plain line of the log, whatever the verbosity.
TEST(Logger, AConsoleLineIsWrittenOnStandardErrorAndLoggedAsAPlainLine) {
  auto manager = std::make_shared<RecordingManager>();
  Installed installed(manager);
  ::testing::internal::CaptureStderr();
  LogOnConsole(Severity::kError, "the trusted engine server key given by %s is empty", "OXEL_ENGINE_SERVER_KEY");
  // The console copy ends in a newline, whereas the logged text does not.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "the trusted engine server key given by OXEL_ENGINE_SERVER_KEY is empty\n");
  ASSERT_EQ(manager->lines.size(), 1u);
  EXPECT_EQ(manager->lines[0], "the trusted engine server key given by OXEL_ENGINE_SERVER_KEY is empty");
}

TEST(Logger, ErrorAndWarningLinesCarryTheirPrefix) {
  oxel::testing::ScopedLogCapture capture;
  OXEL_LOG_ERROR("CreateFile(%s) failed with error %u", "a.cfg", 2u);
  OXEL_LOG_WARNING("async mode is not supported yet");
  const auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].severity, Severity::kError);
  // Error and warning macros pass their lines as verbose; the capture stores the flag along with
  // the text.
  EXPECT_TRUE(lines[0].verbose);
  EXPECT_NE(lines[0].text.find("][ERROR in "), std::string::npos);
  // GoogleTest turns a TEST into a class named from suite and test with a TestBody method, and
  // that is the function name in the prefix. Renaming this test means changing this string too.
  EXPECT_NE(lines[0].text.find(", oxel::log::{anonymous}::Logger_ErrorAndWarningLinesCarryTheirPrefix_Test::TestBody] "
                               "CreateFile(a.cfg) failed with error 2"),
            std::string::npos)
      << lines[0].text;
  EXPECT_EQ(lines[1].severity, Severity::kWarning);
  EXPECT_NE(lines[1].text.find("][WARNING in "), std::string::npos);
}

TEST(Logger, SetLoggerManagerInstallsANullManagerForAnEmptyOwner) {
  auto manager = std::make_shared<RecordingManager>();
  auto previous = SetLoggerManager(manager);
  // The call returns the manager it replaces, which is how a caller gets hold of the one to
  // restore.
  EXPECT_EQ(SetLoggerManager(nullptr), manager);
  auto null_manager = GetLoggerManager();
  // Callers of GetLoggerManager get an object to call even after an empty owner was set, so they
  // need no null check.
  ASSERT_NE(null_manager, nullptr);
  EXPECT_NE(dynamic_cast<NullLoggerManager*>(null_manager.get()), nullptr);
  EXPECT_TRUE(null_manager->AddLogger(nullptr));
  null_manager->SetVerbosity(true);
  null_manager->Log(LogContext{}, false, nullptr, Severity::kFatal, "dropped");
  SetLoggerManager(previous);
}

// Counts the managers alive.
class CountedManager final : public ILoggerManager {
 public:
  CountedManager() { ++alive; }
  ~CountedManager() override { --alive; }
  bool AddLogger(std::shared_ptr<LoggerBase>) override { return true; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext&, bool, const void*, Severity, const char*, va_list) override {}
  void LogWithPrefixV(const LogContext&, bool, const char*, int32_t, int32_t, const char*, int32_t, const char*,
                      const void*, Severity, const char*, va_list) override {}
  // Atomic because a replaced manager can be released at the end of a log call, on whichever
  // thread makes that call, while the main thread is constructing the next one.
  static inline std::atomic<int> alive{0};
};

// Log calls read the manager while it is replaced over and over: each call uses a live manager (the
// sanitizers watch), and every replaced manager is let go once the calls are done, none kept.
TEST(Logger, ReplacingTheManagerWhileOtherThreadsLogIsSafe) {
  auto previous = GetLoggerManager();
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, so stop must outlive these threads; the joins below make sure of
    // that.
    loggers.emplace_back([&] {
      while (!stop.load()) Log(Severity::kInfo, "line %d", 1);
    });
  }
  for (int i = 0; i < 2000; ++i) SetLoggerManager(std::make_shared<CountedManager>());
  stop = true;
  for (auto& thread : loggers) thread.join();
  // Also displaces the last counted manager. Without this step it would stay installed and the
  // count could not reach zero.
  SetLoggerManager(previous);
  // A thread of another test may be inside a log call at the replacement's look: the end of each
  // later call looks again, until no call is under way.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a manager that is never released into a failed expectation instead of an
  // endless loop.
  while (CountedManager::alive.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    // The log call is what drives the release here, so waiting without logging would not be
    // enough.
    Log(Severity::kInfo, "line %d", 2);
    std::this_thread::yield();
  }
  EXPECT_EQ(CountedManager::alive.load(), 0);
}

TEST(Sprintf, CutsAtTheCountOrTheBuffer) {
  char buffer[8];
  EXPECT_EQ(Sprintf(buffer, sizeof(buffer), kTruncate, "%s", "abc"), 3);
  EXPECT_STREQ(buffer, "abc");
  // Eight bytes hold seven characters and the terminator. A cut returns -1 but leaves the
  // terminated beginning in the buffer, so -1 does not mean the buffer is empty.
  EXPECT_EQ(Sprintf(buffer, sizeof(buffer), kTruncate, "%s", "abcdefgh"), -1);
  EXPECT_STREQ(buffer, "abcdefg");
  // Here the count is the tighter limit: "123" with a count of 2 is cut to "12", while a count of
  // 3 fits exactly and returns 3.
  EXPECT_EQ(Sprintf(buffer, sizeof(buffer), 2, "%d", 123), -1);
  EXPECT_STREQ(buffer, "12");
  EXPECT_EQ(Sprintf(buffer, sizeof(buffer), 3, "%d", 123), 3);
  EXPECT_EQ(Sprintf(nullptr, 0, kTruncate, "x"), -1);
}

// FormatLine takes a va_list, so this variadic wrapper builds one from ordinary arguments. The
// result comes back through length.
void Format(char (&buffer)[kLineBufferSize], int* length, const char* format, ...) {
  va_list args;
  va_start(args, format);
  *length = FormatLine(buffer, format, args);
  va_end(args);
}

TEST(FormatLine, KeepsTheLongestLineAndCutsALongerOne) {
  static char buffer[kLineBufferSize];
  int length = 0;
  const std::string fits(kMaxLineLength, 'x');
  Format(buffer, &length, "%s", fits.c_str());
  EXPECT_EQ(length, 16381);
  const std::string longer(kMaxLineLength + 100, 'y');
  Format(buffer, &length, "%s", longer.c_str());
  // Unlike Sprintf, a cut line reports the length that was kept, 16381, and not -1; the terminator
  // sits right after it.
  EXPECT_EQ(length, 16381);
  EXPECT_EQ(buffer[16381], '\0');
  Format(buffer, &length, "%s", "");
  EXPECT_EQ(length, -1);  // nothing to write
}

// Plain text and "%s" are copied without printf: the line must read as printf writes it.
TEST(FormatLine, CopiesPlainTextAndStringsAsPrintfWritesThem) {
  static char buffer[kLineBufferSize];
  int length = 0;
  // Compares the returned length as well as the text, since callers build strings from the length
  // and would otherwise lose or gain characters.
  const auto expect = [&](const char* expected) {
    EXPECT_STREQ(buffer, expected);
    EXPECT_EQ(length, static_cast<int>(std::strlen(expected)));
  };
  Format(buffer, &length, "%s", "'5001': market order");
  expect("'5001': market order");
  Format(buffer, &length, "execution report: %s", "market order #77");
  expect("execution report: market order #77");
  Format(buffer, &length, "%s and %s, 100%% done", "one", "two");
  expect("one and two, 100% done");
  Format(buffer, &length, "no conversion at all");
  expect("no conversion at all");
  const char* none = nullptr;
  Format(buffer, &length, "[%s]", none);
  expect("[(null)]");
  Format(buffer, &length, "%s%s", "", "");
  EXPECT_EQ(length, -1);
  Format(buffer, &length, "%s %d %.2f", "mixed", 7, 1.5);
  expect("mixed 7 1.50");
  const std::string longer(kMaxLineLength + 100, 'z');
  // "head " uses 5 of the 16381 characters, so 16376 of the z's fit and the rest are cut.
  Format(buffer, &length, "head %s", longer.c_str());
  EXPECT_EQ(length, static_cast<int>(kMaxLineLength));
  EXPECT_EQ(std::string(buffer, 5), "head ");
  EXPECT_EQ(buffer[kMaxLineLength], '\0');
}

// What FormatLine writes and what vsnprintf writes, for the same arguments.
std::pair<std::string, std::string> BothWays(const char* format, ...) OXEL_PRINTF_FORMAT(1, 2);
// Formats one argument list twice and returns both results as strings. The static buffers are
// overwritten by the next call, so the results have to be copies; it also means this helper must
// not run on two threads at once.
std::pair<std::string, std::string> BothWays(const char* format, ...) {
  static char buffer[kLineBufferSize];
  static char expected[kLineBufferSize];
  va_list args;
  va_list copy;
  va_start(args, format);
  // FormatLine consumes args, after which reading it again is undefined, so vsnprintf needs its
  // own copy taken beforehand.
  va_copy(copy, args);
  const int length = FormatLine(buffer, format, args);
  const int expected_length = std::vsnprintf(expected, sizeof(expected), format, copy);
  va_end(copy);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so it is capped at kMaxLineLength
  // to match FormatLine's cut. A result of zero or less becomes an empty string on either side,
  // which makes -1 from one and 0 from the other compare equal.
  return {length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string(),
          expected_length > 0 ? std::string(expected, std::min(static_cast<size_t>(expected_length), kMaxLineLength))
                              : std::string()};
}

// Numbers and precisions are written without printf too; whatever is written, it reads as printf's.
TEST(FormatLine, WritesEveryConversionAsPrintfWritesIt) {
  // A null string as a caller would pass it: through a volatile, so the compiler cannot tell and warn.
  const char* volatile null_text = nullptr;
  const char* none = null_text;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The arguments sit on edges where a hand-written formatter easily differs. Short length
  // modifiers wrap: 300 as %hhu is 44 and 40000 as %hd is -25536. Exact ties round to the even
  // digit: 0.5 gives 0, 2.5 gives 2, 3.5 gives 4 and 0.125 gives 0.12. A negative precision passed
  // for * counts as none given, so "xyz" is written whole.
  const std::vector<std::pair<std::string, std::string>> lines = {
      BothWays("'%llu': send market order to %s %.8f in %.16s (A-Book %.8f, min quantity %.8f, trade request id %llu)",
               5001ULL, "buy", 1.23456789, "EURUSD.extended.name", 0.0, 1e-9, ULLONG_MAX),
      BothWays("%d %i %u %ld %lu %lld %llu %zu %zd", INT_MIN, -1, UINT_MAX, LONG_MIN, ULONG_MAX, LLONG_MIN, ULLONG_MAX,
               SIZE_MAX, static_cast<ptrdiff_t>(-5)),
      BothWays("%hhu %hhd %hu %hd %x %X %llx %lX", 300, 200, 70000, 40000, 255u, 0xabcdefu, ULLONG_MAX, 0xfeedUL),
      BothWays("[%.3s] [%.0s] [%.16s] [%.*s] [%.*s] [%c%c]", "abcdef", "abc", "short", 2, "xyz", -1, "xyz", 'o', 'k'),
      BothWays("[%s] [%.3s] [%.6s] [%.*s]", none, none, none, 2, none),
      BothWays("%.5lf %.5f %.0f %.0f %.0f %.2f %.f %f", 1.234565, 0.000005, 0.5, 2.5, 3.5, 0.125, 9.5, 1.0 / 3),
      BothWays("%f|%.8f|%.3f|%f|%f|%f|%f", 1e300, -0.0, -1e-300, nan, -nan, inf, -inf),
      BothWays("%.*f %.*f %.40f", 3, 2.0005, -1, 2.0005, 0.1),
      // Flags, widths and other conversions go to printf, even after simple conversions of the line.
      BothWays("%s %5d %s", "before", 42, "after"),
      BothWays("%llu %-6s| %+d %05.1f %g %e %.3d %.41f %%", 7ULL, "left", 3, 2.25, 0.0001, 12345.678, 5, 0.1),
      BothWays("%02d:%02d %0*u % .2f", 7, 5, 4, 9u, 1.5),
      BothWays("100%% of %u%%", 5u),
  };
  for (const auto& [written, expected] : lines) EXPECT_EQ(written, expected);
}

TEST(FormatLine, WritesFixedPointAsPrintfForAnyDouble) {
  // A fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
  std::mt19937_64 random(20261217);
  std::uniform_int_distribution<int> precisions(0, 12);
  std::uniform_real_distribution<double> prices(0.0, 200000.0);
  for (int i = 0; i < 20000; ++i) {
    // Any bit pattern (huge, tiny, subnormal), prices, and halves of a last digit, where rounding turns.
    const double any = std::bit_cast<double>(random());
    const double price = prices(random);
    const int precision = precisions(random);
    // For a price of 12.3456 this takes floor(12345.6) + 0.5 = 12345.5 and yields 12.3455, to be
    // printed with three decimals. Most such values are not exact in binary, so the right last
    // digit depends on which side of the tie the stored double lies.
    const double half = (std::floor(price * 1000) + 0.5) / 1000;
    const auto [written, expected] = BothWays("%.*f %.*f %.3f", precision, any, precision, price, half);
    // Stops at the first mismatch instead of reporting thousands of them.
    ASSERT_EQ(written, expected) << "precision " << precision;
  }
}

TEST(FormatLine, CutsANumberAtTheLineLengthAsPrintfWould) {
  // Leaves room for three characters: of 123456 only "123" is written, and the space and 1.5 after
  // it are lost entirely.
  const std::string head(kMaxLineLength - 3, 'h');
  const auto [written, expected] = BothWays("%s%llu %.5f", head.c_str(), 123456ULL, 1.5);
  EXPECT_EQ(written.size(), kMaxLineLength);
  EXPECT_EQ(written, expected);
}

// Real names the compiler gives, and what the log lines must show.
struct Widget {
  Widget() { names.push_back(__PRETTY_FUNCTION__); }
  ~Widget() { names.push_back(__PRETTY_FUNCTION__); }
  // A name that itself contains an angle bracket, so trimming cannot treat every < as the start of
  // template arguments.
  bool operator<(const Widget&) const { names.push_back(__PRETTY_FUNCTION__); return false; }
  Widget& operator<<(int) { names.push_back(__PRETTY_FUNCTION__); return *this; }
  // The name contains parentheses of its own, so the first ( in the signature is not where the
  // parameter list starts.
  void operator()(int) const { names.push_back(__PRETTY_FUNCTION__); }
  explicit operator bool() const { names.push_back(__PRETTY_FUNCTION__); return true; }
  template <typename T>
  std::vector<std::pair<T, int>> Make(const T&) const { names.push_back(__PRETTY_FUNCTION__); return {}; }
  void WithLambda() const {
    // Records the lambda's own signature, which names the enclosing method; the expected result is
    // that method's name alone.
    [] { names.push_back(__PRETTY_FUNCTION__); }();
  }
  // Static, so that the destructor's entry outlives the object and const methods can append to it.
  static inline std::vector<std::string> names;
};

TEST(QualifiedFunctionName, TrimsConstructorsOperatorsTemplatesAndLambdas) {
  // The list is shared by all Widget objects and keeps earlier entries, for instance when the test
  // is repeated in one process.
  Widget::names.clear();
  {
    // Each use below adds one signature, and the expected names follow the same order. The
    // enclosing block ends the object's life before the comparison, so the destructor's entry is
    // there and comes last.
    Widget w;
    (void)(w < w);
    w << 1;
    w(2);
    (void)static_cast<bool>(w);
    (void)w.Make(std::string());
    w.WithLambda();
  }
  const char* expected[] = {
      "oxel::log::{anonymous}::Widget::Widget",
      "oxel::log::{anonymous}::Widget::operator<",
      "oxel::log::{anonymous}::Widget::operator<<",
      "oxel::log::{anonymous}::Widget::operator()",
      "oxel::log::{anonymous}::Widget::operator bool",
      "oxel::log::{anonymous}::Widget::Make",
      "oxel::log::{anonymous}::Widget::WithLambda",
      "oxel::log::{anonymous}::Widget::~Widget",
  };
  ASSERT_EQ(Widget::names.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(QualifiedFunctionName(Widget::names[i]), expected[i]) << Widget::names[i];
  }
  // Written-out signatures cover what Widget does not: a function outside any namespace, and a
  // leading static with a return type, both of which must be removed.
  EXPECT_EQ(QualifiedFunctionName("int main(int, char**)"), "main");
  EXPECT_EQ(QualifiedFunctionName("static void oxel::core::Application::Impl::Main(int, const char16_t**)"),
            "oxel::core::Application::Impl::Main");
}

}  // namespace
}  // namespace oxel::log
