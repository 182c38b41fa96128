#pragma once

// The process-wide logging of the gateway: severities, sinks, the logger manager interface, the
// installed manager, and the macros that write error, warning and check lines.
//
// Line kinds:
//  - plain line: Log(severity, format, ...): the formatted message only, never verbose;
//  - error / warning line: OXEL_LOG_ERROR / OXEL_LOG_WARNING: behind the prefix
//    "[P%d:T%d][ERROR in %s:%d, %s] " (or WARNING), verbose;
//  - check line: OXEL_CHECK_FAILED(condition): an error line "checks failed ['<condition>']".
// Verbose lines reach the sinks only while the manager's verbose flag is set, except the error,
// warning and check lines a thread writes while a ReportScope lives on it (see below).

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#define OXEL_PRINTF_FORMAT(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))

namespace oxel::log {

enum class Severity : int32_t {
  kFatal = 0,
  kError = 1,
  kWarning = 2,
  kInfo = 3,
  kDebug = 5,
};

// First argument of every log call and sink call; callers pass it zero-filled and nothing reads it.
struct LogContext {
  uint64_t reserved[2] = {};
};

inline constexpr const char* kErrorPrefixFormat = "[P%d:T%d][ERROR in %s:%d, %s] ";
inline constexpr const char* kWarningPrefixFormat = "[P%d:T%d][WARNING in %s:%d, %s] ";

// A line whose text is written later, from a copy of what it reads: a thread on the order path copies
// a few fields instead of writing a text. `write` writes the text of the `size` bytes at `fields` into
// `text` (room for `room` bytes, the terminator included) and returns its length, 0 for no line. It
// runs on whichever thread writes the line out, the crash handler included: it must take no lock,
// allocate nothing and log nothing, and read only the bytes it is given.
struct DeferredLine {
  using Write = size_t (*)(const void* fields, size_t size, char* text, size_t room);
  Write write = nullptr;
  const void* fields = nullptr;
  size_t size = 0;
};
// A deferred line's text is cut at this many characters.
inline constexpr size_t kMaxDeferredLineLength = 4095;

// A sink of formatted lines (the log file, Slack).
class LoggerBase {
 public:
  virtual ~LoggerBase() = default;
  // `text` is zero-terminated and `length` bytes long. The reserved values are null or zero.
  virtual void LogMessage(const LogContext& context, Severity severity, bool verbose, const void* reserved1,
                          const void* reserved2, const void* reserved3, const void* reserved4, const char* text,
                          size_t length, bool formatted) = 0;
  // Periodic upkeep of the sink (flushing, rotation).
  virtual void CheckAndFlush() = 0;
};

// Formats lines and hands them to its sinks. Thread safety: every operation may be called from any
// thread at any time.
class ILoggerManager {
 public:
  virtual ~ILoggerManager() = default;

  virtual bool AddLogger(std::shared_ptr<LoggerBase> logger) = 0;
  virtual void SetVerbosity(bool verbose) = 0;
  // Returns once every line logged before the call has reached the sinks. A manager that hands each
  // line to its sinks on the calling thread has nothing to wait for.
  virtual void Flush() {}

  // A line without prefix. `reserved` is always null.
  void Log(const LogContext& context, bool verbose, const void* reserved, Severity severity, const char* format, ...)
      OXEL_PRINTF_FORMAT(6, 7);
  // A line behind `prefix_format`, which takes the process id, thread id, source file, source line and
  // qualified function name, in that order.
  void LogWithPrefix(const LogContext& context, bool verbose, const char* prefix_format, int32_t process_id,
                     int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                     const void* reserved, Severity severity, const char* format, ...) OXEL_PRINTF_FORMAT(12, 13);

  virtual void LogV(const LogContext& context, bool verbose, const void* reserved, Severity severity,
                    const char* format, va_list args) = 0;
  // A line without prefix, written from its fields: at once by default, by a queueing manager on its
  // own thread (the line keeps its place among the lines logged around it).
  virtual void LogDeferred(const LogContext& context, bool verbose, Severity severity, const DeferredLine& line);
  virtual void LogWithPrefixV(const LogContext& context, bool verbose, const char* prefix_format, int32_t process_id,
                              int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                              const void* reserved, Severity severity, const char* format, va_list args) = 0;
};

// Drops every line. Installed from program start until the gateway installs its own manager.
class NullLoggerManager final : public ILoggerManager {
 public:
  bool AddLogger(std::shared_ptr<LoggerBase>) override { return true; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext&, bool, const void*, Severity, const char*, va_list) override {}
  void LogWithPrefixV(const LogContext&, bool, const char*, int32_t, int32_t, const char*, int32_t, const char*,
                      const void*, Severity, const char*, va_list) override {}
};

// Holds the plain lines logged before the program's own manager exists, so that they still reach that
// manager's sinks (the MT5 journal, the log file) once it does: installed at the start of a run, it
// hands what it holds to the manager that replaces it (HandOver). Verbose lines are dropped, as the
// default manager drops them; an error, warning or check line written under a ReportScope is held
// with its prefix. At most kMaxLines lines are held, and a line of its own counts the rest.
// Thread safety: every operation may be called from any thread at once.
class HoldingLoggerManager final : public ILoggerManager {
 public:
  static constexpr size_t kMaxLines = 256;

  bool AddLogger(std::shared_ptr<LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext& context, bool verbose, const void* reserved, Severity severity, const char* format,
            va_list args) override;
  void LogWithPrefixV(const LogContext& context, bool verbose, const char* prefix_format, int32_t process_id,
                      int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                      const void* reserved, Severity severity, const char* format, va_list args) override;

  // Logs the held lines on `next`, in order, each as a plain line of its severity; every line logged
  // here afterwards goes straight to `next`. Install `next` after the call: nothing is lost between.
  void HandOver(std::shared_ptr<ILoggerManager> next);

 private:
  struct HeldLine {
    Severity severity;
    std::string text;
  };
  // The manager handed over to; null before HandOver.
  std::shared_ptr<ILoggerManager> Next();
  // Holds the line, counts it when there is no room, or hands it on when HandOver came meanwhile.
  void Hold(Severity severity, const char* text, int length);

  std::mutex mutex_;
  std::vector<HeldLine> lines_;
  size_t dropped_ = 0;
  std::shared_ptr<ILoggerManager> next_;
};

// Installs `manager` as the process-wide manager (a new NullLoggerManager when empty) and returns the
// one it replaces. Log calls already under way keep the manager they started with alive.
std::shared_ptr<ILoggerManager> SetLoggerManager(std::shared_ptr<ILoggerManager> manager);
// The process-wide manager at the moment of the call; never null.
std::shared_ptr<ILoggerManager> GetLoggerManager();

// Bounded formatting into `buffer` of `size` bytes, writing at most `count` characters and the
// terminator; a `count` with all bits set cuts at the buffer's size. Returns the number of
// characters written, or -1 when formatting fails or the text was cut.
inline constexpr size_t kTruncate = static_cast<size_t>(-1);
int Sprintf(char* buffer, size_t size, size_t count, const char* format, ...) OXEL_PRINTF_FORMAT(4, 5);
int VSprintf(char* buffer, size_t size, size_t count, const char* format, va_list args);

// The one formatting of a line that managers hand to their sinks: a buffer of kLineBufferSize bytes
// holding at most kMaxLineLength characters. A longer line is cut at kMaxLineLength characters rather
// than dropped. Returns the line's length, or -1 when formatting fails or yields nothing.
inline constexpr size_t kLineBufferSize = 16384;
inline constexpr size_t kMaxLineLength = kLineBufferSize - 3;
int FormatLine(char (&buffer)[kLineBufferSize], const char* format, va_list args);
int FormatPrefixedLine(char (&buffer)[kLineBufferSize], const char* prefix_format, int32_t process_id,
                       int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                       const char* format, va_list args);

// The qualified name of a function ("oxel::core::Application::Impl::Main") cut out of the compiler's
// __PRETTY_FUNCTION__ text: return type, parameters, qualifiers and template bindings removed; a lambda
// reports the function it is defined in.
std::string_view QualifiedFunctionName(std::string_view pretty_function);

// While an object of this type lives on a thread, the error, warning and check lines that thread
// writes are not verbose: they are written whatever the verbosity. The gateway opens one around what
// can refuse its start or repair its files (the configuration file, its backup, the stores, the
// folder), so that an operator always reads why a start was refused or what was restored. Scopes
// nest; other threads are not affected.
class ReportScope {
 public:
  ReportScope();
  ~ReportScope();
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

  // A scope lives on the calling thread.
  static bool IsActive();
};

// A line of the program's own settings and platform layer for whoever runs it (a setting that cannot
// be used, a library that does not load): written at once on standard error, and logged as a plain
// line (never verbose) through the installed manager, so the operator reads it whatever the
// verbosity and before any log exists.
void LogOnConsole(Severity severity, const char* format, ...) OXEL_PRINTF_FORMAT(2, 3);

// Plain lines through the installed manager: never verbose, or verbose (diagnostics).
void Log(Severity severity, const char* format, ...) OXEL_PRINTF_FORMAT(2, 3);
void LogVerbose(Severity severity, const char* format, ...) OXEL_PRINTF_FORMAT(2, 3);
// A plain line written from its fields (see DeferredLine), never verbose.
void LogDeferred(Severity severity, const DeferredLine& line);
// The text of a deferred line in `text` (room for `room` >= 1 bytes, the terminator included), cut at
// kMaxDeferredLineLength characters; its length, 0 for none. Every writer of a deferred line calls it,
// the crash handler included.
size_t WriteDeferredLine(const DeferredLine& line, char* text, size_t room);

namespace detail {
void LogPrefixed(Severity severity, const char* source_file, int source_line, const char* pretty_function,
                 const char* format, ...) OXEL_PRINTF_FORMAT(5, 6);
void LogCheckFailed(const char* source_file, int source_line, const char* pretty_function, const char* condition);
}  // namespace detail

}  // namespace oxel::log

// Error and warning lines (verbose, behind the prefix, with the calling function's qualified name).
#define OXEL_LOG_ERROR(...) \
  ::oxel::log::detail::LogPrefixed(::oxel::log::Severity::kError, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
#define OXEL_LOG_WARNING(...)                                                                                   \
  ::oxel::log::detail::LogPrefixed(::oxel::log::Severity::kWarning, __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                   __VA_ARGS__)

// True when `condition` holds, after logging "checks failed ['<condition as written>']". The condition
// names the failure: `if (OXEL_CHECK_FAILED(!buffer || buffer_size==0)) return 0;`
#define OXEL_CHECK_FAILED(condition) \
  ((condition) ? (::oxel::log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, #condition), true) : false)
