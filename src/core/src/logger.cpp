#include "oxel/core/logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "oxel/core/log_line_queue.h"
#include "oxel/core/spin_lock.h"
#include "oxel/core/text_out.h"
#include "oxel/platform/process.h"

namespace oxel::log {
namespace {

// A manager whose last owner lets go of it on its own queue's thread (a sink reporting a failure
// while the manager was being replaced) cannot be destroyed there: its destructor waits for that very
// thread. It is let go on a thread of its own instead.
void Release(std::shared_ptr<ILoggerManager>& manager) {
  if (manager.use_count() == 1 && IsLogLineQueueThread()) {
    std::thread([last = std::move(manager)]() mutable { last.reset(); }).detach();
  }
  manager.reset();
}

// The installed manager. A log call takes no lock and does not count itself an owner of the manager
// (a mutex and an owner count are cache lines that every logging thread would write, on every line):
// it counts itself in on its thread's slot, reads the current manager, and counts itself out. A
// manager replaced meanwhile is held (retired) until a look finds no call counted in anywhere: the
// replacing thread looks at once, and each call that ends while one is held looks again. So calls
// under way keep the manager they read alive, and replacing it never waits for them.
class Installed {
  struct Holder {
    std::shared_ptr<ILoggerManager> manager;
    Holder* next = nullptr;  // the list of retired holders
  };
  struct alignas(64) Slot {
    std::atomic<int64_t> calls{0};
  };

 public:
  // A log call's read of the manager, on the thread that made it.
  class Call {
   public:
    explicit Call(Installed& installed) : installed_(installed), slot_(installed.slots_[threading::ThisThreadSlot()]) {
      slot_.calls.fetch_add(1, std::memory_order_seq_cst);
      // Read after counting in: a replacement that does not see this call swapped before this read.
      holder_ = installed.current_.load(std::memory_order_seq_cst);
    }
    ~Call() {
      slot_.calls.fetch_sub(1, std::memory_order_release);
      if (installed_.retired_.load(std::memory_order_acquire)) installed_.Reclaim();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    ILoggerManager* operator->() const { return holder_->manager.get(); }
    const std::shared_ptr<ILoggerManager>& manager() const { return holder_->manager; }

   private:
    Installed& installed_;
    Slot& slot_;
    const Holder* holder_;
  };

  Installed() : current_(new Holder{std::make_shared<NullLoggerManager>()}) {}
  ~Installed() {
    Free(retired_.exchange(nullptr));
    Free(current_.exchange(nullptr));
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

  std::shared_ptr<ILoggerManager> Replace(std::shared_ptr<ILoggerManager> manager) {
    std::unique_lock lock(mutex_);
    Holder* replaced = current_.exchange(new Holder{std::move(manager)}, std::memory_order_seq_cst);
    std::shared_ptr<ILoggerManager> previous = replaced->manager;
    replaced->next = retired_.load(std::memory_order_relaxed);
    retired_.store(replaced, std::memory_order_release);
    Holder* freed = TakeRetiredIfNoCalls();
    lock.unlock();
    Free(freed);
    return previous;
  }

 private:
  void Reclaim() {
    std::unique_lock lock(mutex_);
    Holder* freed = TakeRetiredIfNoCalls();
    lock.unlock();
    Free(freed);
  }

  // Under mutex_. A call that read a retired holder counted itself in before its holder was swapped
  // out, so before this look: it is seen unless it has ended.
  Holder* TakeRetiredIfNoCalls() {
    for (const Slot& slot : slots_) {
      if (slot.calls.load(std::memory_order_seq_cst) != 0) return nullptr;
    }
    return retired_.exchange(nullptr, std::memory_order_acq_rel);
  }

  static void Free(Holder* holder) {
    while (holder) {
      Holder* next = holder->next;
      std::shared_ptr<ILoggerManager> manager = std::move(holder->manager);
      delete holder;
      Release(manager);
      holder = next;
    }
  }

  std::mutex mutex_;  // replacing and freeing, one thread at a time
  std::atomic<Holder*> current_;
  std::atomic<Holder*> retired_{nullptr};
  Slot slots_[threading::kThreadSlots];
};

Installed& InstalledManager() {
  static Installed installed;
  return installed;
}

// The ReportScopes living on this thread.
thread_local int report_scope_depth = 0;

// Cuts the name of an operator back to the "operator" keyword, so that the symbols of the operator
// ("<", ">>", "()") and a conversion's type are not taken for template brackets or parameters.
size_t OperatorKeywordStart(std::string_view text, size_t name_end) {
  constexpr std::string_view kOperator = "operator";
  const size_t at = text.rfind(kOperator, name_end);
  if (at == std::string_view::npos || at + kOperator.size() > name_end) return name_end;
  const bool starts_word = at == 0 || text[at - 1] == ':' || text[at - 1] == ' ';
  const bool ends_word = at + kOperator.size() == name_end || !(std::isalnum(static_cast<unsigned char>(text[at + kOperator.size()])) || text[at + kOperator.size()] == '_');
  return starts_word && ends_word ? at : name_end;
}

}  // namespace

void ILoggerManager::Log(const LogContext& context, bool verbose, const void* reserved, Severity severity,
                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogV(context, verbose, reserved, severity, format, args);
  va_end(args);
}

void ILoggerManager::LogWithPrefix(const LogContext& context, bool verbose, const char* prefix_format,
                                   int32_t process_id, int32_t thread_id, const char* source_file,
                                   int32_t source_line, const char* function, const void* reserved,
                                   Severity severity, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogWithPrefixV(context, verbose, prefix_format, process_id, thread_id, source_file, source_line, function,
                 reserved, severity, format, args);
  va_end(args);
}

void ILoggerManager::LogDeferred(const LogContext& context, bool verbose, Severity severity, const DeferredLine& line) {
  char buffer[kMaxDeferredLineLength + 1];
  if (WriteDeferredLine(line, buffer, sizeof(buffer)) == 0) return;
  Log(context, verbose, nullptr, severity, "%s", buffer);
}

size_t WriteDeferredLine(const DeferredLine& line, char* text, size_t room) {
  room = std::min(room, kMaxDeferredLineLength + 1);
  text[0] = '\0';
  if (!line.write) return 0;
  return std::min(line.write(line.fields, line.size, text, room), room - 1);
}

void HoldingLoggerManager::LogV(const LogContext& context, bool verbose, const void* reserved, Severity severity,
                                const char* format, va_list args) {
  if (const std::shared_ptr<ILoggerManager> next = Next()) {
    next->LogV(context, verbose, reserved, severity, format, args);
    return;
  }
  if (verbose) return;
  char line[kLineBufferSize];
  Hold(severity, line, FormatLine(line, format, args));
}

void HoldingLoggerManager::LogWithPrefixV(const LogContext& context, bool verbose, const char* prefix_format,
                                          int32_t process_id, int32_t thread_id, const char* source_file,
                                          int32_t source_line, const char* function, const void* reserved,
                                          Severity severity, const char* format, va_list args) {
  if (const std::shared_ptr<ILoggerManager> next = Next()) {
    next->LogWithPrefixV(context, verbose, prefix_format, process_id, thread_id, source_file, source_line, function,
                         reserved, severity, format, args);
    return;
  }
  if (verbose) return;
  char line[kLineBufferSize];
  Hold(severity, line,
       FormatPrefixedLine(line, prefix_format, process_id, thread_id, source_file, source_line, function, format,
                          args));
}

std::shared_ptr<ILoggerManager> HoldingLoggerManager::Next() {
  std::lock_guard lock(mutex_);
  return next_;
}

void HoldingLoggerManager::Hold(Severity severity, const char* text, int length) {
  if (length <= 0) return;
  std::shared_ptr<ILoggerManager> next;
  {
    std::lock_guard lock(mutex_);
    if (!next_) {
      if (lines_.size() < kMaxLines) {
        lines_.push_back({severity, std::string(text, static_cast<size_t>(length))});
      } else {
        ++dropped_;
      }
      return;
    }
    next = next_;
  }
  next->Log(LogContext{}, false, nullptr, severity, "%s", text);
}

void HoldingLoggerManager::HandOver(std::shared_ptr<ILoggerManager> next) {
  if (!next) return;
  std::vector<HeldLine> lines;
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    lines.swap(lines_);
    dropped = dropped_;
    dropped_ = 0;
    next_ = next;
  }
  for (const HeldLine& line : lines) next->Log(LogContext{}, false, nullptr, line.severity, "%s", line.text.c_str());
  if (dropped != 0) {
    next->Log(LogContext{}, false, nullptr, Severity::kWarning,
              "%zu more lines logged before the log was open are not in it", dropped);
  }
}

std::shared_ptr<ILoggerManager> SetLoggerManager(std::shared_ptr<ILoggerManager> manager) {
  if (!manager) manager = std::make_shared<NullLoggerManager>();
  return InstalledManager().Replace(std::move(manager));
}

std::shared_ptr<ILoggerManager> GetLoggerManager() {
  const Installed::Call call(InstalledManager());
  return call.manager();
}

int VSprintf(char* buffer, size_t size, size_t count, const char* format, va_list args) {
  if (!buffer || size == 0 || !format) return -1;
  const size_t limit = count < size - 1 ? count : size - 1;
  const int written = std::vsnprintf(buffer, limit + 1, format, args);
  if (written < 0) {
    buffer[0] = '\0';
    return -1;
  }
  if (static_cast<size_t>(written) > limit) return -1;
  return written;
}

int Sprintf(char* buffer, size_t size, size_t count, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = VSprintf(buffer, size, count, format, args);
  va_end(args);
  return written;
}

namespace {

// The formats of nearly every line are written here without printf, whose parsing and "%.8f"
// cost a line on a trading thread a microsecond or more: text, "%%", and conversions without flags
// or width: %s and %c, %d, %i, %u, %x and %X with the length modifiers hh, h, l, ll and z, and %f
// (or %lf), with a precision of digits or "*" on %s and %f. The text is what printf writes.
// Anything else (a flag, a width, another conversion, a precision beyond kMaxFixedPrecision) gives
// nullopt once seen, and the caller formats the line with vsnprintf from a copy of `args`.
class SimpleFormat {
 public:
  SimpleFormat(char* buffer, size_t limit) : out_(buffer, limit + 1) {}

  // The text of `format` cut at `limit` characters and terminated; its length. The arguments are
  // taken through a pointer: a va_list handed on by value may be a copy that va_arg does not move.
  std::optional<size_t> Write(const char* format, va_list* args) {
    for (const char* c = format; *c;) {
      const char* percent = std::strchr(c, '%');
      if (!percent) {
        out_ << c;
        break;
      }
      out_ << std::string_view(c, static_cast<size_t>(percent - c));
      c = percent + 1;
      if (*c == '%') {
        out_ << '%';
        ++c;
        continue;
      }
      Conversion conversion;
      c = Parse(c, conversion);
      if (!c || !Convert(conversion, args)) return std::nullopt;
    }
    return out_.size();
  }

 private:
  static constexpr int kMaxFixedPrecision = 40;
  enum class Length : uint8_t { kInt, kChar, kShort, kLong, kLongLong, kSize };
  struct Conversion {
    char type = 0;
    Length length = Length::kInt;
    int precision = -1;  // none
    bool star = false;   // the precision is the next argument
  };

  // The conversion after a '%'; the character after it, or nullptr for one left to printf.
  static const char* Parse(const char* c, Conversion& conversion) {
    if (*c == '.') {
      ++c;
      if (*c == '*') {
        conversion.star = true;
        ++c;
      } else {
        int precision = 0;  // "%.f" is a precision of 0
        for (; *c >= '0' && *c <= '9'; ++c) {
          precision = precision * 10 + (*c - '0');
          if (precision > 100000) return nullptr;
        }
        conversion.precision = precision;
      }
    }
    if (c[0] == 'h' && c[1] == 'h') {
      conversion.length = Length::kChar;
      c += 2;
    } else if (c[0] == 'l' && c[1] == 'l') {
      conversion.length = Length::kLongLong;
      c += 2;
    } else if (*c == 'h' || *c == 'l' || *c == 'z') {
      conversion.length = *c == 'h' ? Length::kShort : *c == 'l' ? Length::kLong : Length::kSize;
      ++c;
    }
    conversion.type = *c;
    const bool has_precision = conversion.star || conversion.precision >= 0;
    switch (conversion.type) {
      case 's':
        return conversion.length == Length::kInt ? c + 1 : nullptr;
      case 'c':
        return conversion.length == Length::kInt && !has_precision ? c + 1 : nullptr;
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
        return has_precision ? nullptr : c + 1;
      case 'f':
        return conversion.length == Length::kInt || conversion.length == Length::kLong ? c + 1 : nullptr;
      default:
        return nullptr;
    }
  }

  bool Convert(const Conversion& conversion, va_list* args) {
    int precision = conversion.precision;
    if (conversion.star) precision = std::max(va_arg(*args, int), -1);  // a negative one is none
    switch (conversion.type) {
      case 's': {
        const char* text = va_arg(*args, const char*);
        // glibc writes "(null)" for a null string where the precision leaves room for it.
        if (!text) text = precision < 0 || precision >= 6 ? "(null)" : "";
        const size_t length = precision < 0 ? std::strlen(text) : strnlen(text, static_cast<size_t>(precision));
        out_ << std::string_view(text, length);
        return true;
      }
      case 'c': {
        out_ << static_cast<char>(static_cast<unsigned char>(va_arg(*args, int)));
        return true;
      }
      case 'd':
      case 'i':
        return AppendNumber(SignedArgument(conversion.length, args), 10, false);
      case 'u':
        return AppendNumber(UnsignedArgument(conversion.length, args), 10, false);
      case 'x':
      case 'X':
        return AppendNumber(UnsignedArgument(conversion.length, args), 16, conversion.type == 'X');
      case 'f': {
        if (precision < 0) precision = 6;
        if (precision > kMaxFixedPrecision) return false;
        // The longest text: 309 digits of DBL_MAX, a sign, a point and the precision's digits.
        char text[320 + kMaxFixedPrecision];
        const auto [end, error] =
            std::to_chars(text, text + sizeof(text), va_arg(*args, double), std::chars_format::fixed, precision);
        if (error != std::errc()) return false;
        out_ << std::string_view(text, static_cast<size_t>(end - text));
        return true;
      }
      default:
        return false;
    }
  }

  static long long SignedArgument(Length length, va_list* args) {
    switch (length) {
      case Length::kChar: return static_cast<signed char>(va_arg(*args, int));
      case Length::kShort: return static_cast<short>(va_arg(*args, int));
      case Length::kLong: return va_arg(*args, long);
      case Length::kLongLong: return va_arg(*args, long long);
      case Length::kSize: return va_arg(*args, ptrdiff_t);
      default: return va_arg(*args, int);
    }
  }
  static unsigned long long UnsignedArgument(Length length, va_list* args) {
    switch (length) {
      case Length::kChar: return static_cast<unsigned char>(va_arg(*args, unsigned int));
      case Length::kShort: return static_cast<unsigned short>(va_arg(*args, unsigned int));
      case Length::kLong: return va_arg(*args, unsigned long);
      case Length::kLongLong: return va_arg(*args, unsigned long long);
      case Length::kSize: return va_arg(*args, size_t);
      default: return va_arg(*args, unsigned int);
    }
  }

  template <typename Integer>
  bool AppendNumber(Integer value, int base, bool upper_case) {
    char text[24];
    const auto [end, error] = std::to_chars(text, text + sizeof(text), value, base);
    if (error != std::errc()) return false;
    if (upper_case) std::transform(text, end, text, [](char c) { return static_cast<char>(std::toupper(c)); });
    out_ << std::string_view(text, static_cast<size_t>(end - text));
    return true;
  }

  string::TextOut out_;  // cuts the text at the limit, as vsnprintf's room does
};

// printf's text of `format` in `buffer`, at most `limit` characters and the terminator; its length,
// or -1 when formatting fails.
int FormatText(char* buffer, size_t limit, const char* format, va_list args) {
  va_list simple;
  va_copy(simple, args);
  const std::optional<size_t> simple_length = SimpleFormat(buffer, limit).Write(format, &simple);
  va_end(simple);
  if (simple_length) return static_cast<int>(*simple_length);
  const int written = std::vsnprintf(buffer, limit + 1, format, args);
  if (written < 0) return -1;
  return static_cast<size_t>(written) > limit ? static_cast<int>(limit) : written;
}

}  // namespace

int FormatLine(char (&buffer)[kLineBufferSize], const char* format, va_list args) {
  if (!format) return -1;
  const int length = FormatText(buffer, kMaxLineLength, format, args);
  return length > 0 ? length : -1;
}

int FormatPrefixedLine(char (&buffer)[kLineBufferSize], const char* prefix_format, int32_t process_id,
                       int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                       const char* format, va_list args) {
  if (!prefix_format || !source_file || !function || !format) return -1;
  const int prefix_length = Sprintf(buffer, kLineBufferSize, kTruncate, prefix_format, process_id, thread_id,
                                    source_file, source_line, function);
  if (prefix_length <= 0 || static_cast<size_t>(prefix_length) >= kMaxLineLength) return -1;
  const size_t room = kMaxLineLength - static_cast<size_t>(prefix_length);
  const int written = FormatText(buffer + prefix_length, room, format, args);
  if (written <= 0) return -1;
  return prefix_length + written;
}

std::string_view QualifiedFunctionName(std::string_view text) {
  // GCC appends the bindings of a template: "void f(T) [with T = int]".
  if (!text.empty() && text.back() == ']') {
    const size_t with = text.rfind(" [with ");
    if (with != std::string_view::npos) text = text.substr(0, with);
  }
  // A lambda is reported by the function that defines it: "oxel::A::F()::<lambda(int)>".
  const size_t lambda = text.find("::<lambda");
  if (lambda != std::string_view::npos) text = text.substr(0, lambda);

  // The parameter list is the bracket that closes last; what follows it are qualifiers.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return text;
  int depth = 0;
  size_t open = close + 1;
  for (size_t i = close + 1; i-- > 0;) {
    if (text[i] == ')') ++depth;
    if (text[i] == '(' && --depth == 0) {
      open = i;
      break;
    }
  }
  if (open > close) return text;

  // The name starts after the last space outside template brackets (the end of the return type).
  const size_t scan_end = OperatorKeywordStart(text, open);
  size_t start = 0;
  depth = 0;
  for (size_t i = scan_end; i-- > 0;) {
    const char c = text[i];
    if (c == '>' || c == ')') ++depth;
    if (c == '<' || c == '(') --depth;
    if (c == ' ' && depth == 0) {
      start = i + 1;
      break;
    }
  }
  return text.substr(start, open - start);
}

ReportScope::ReportScope() { ++report_scope_depth; }
ReportScope::~ReportScope() { --report_scope_depth; }
bool ReportScope::IsActive() { return report_scope_depth > 0; }

void Log(Severity severity, const char* format, ...) {
  const Installed::Call manager(InstalledManager());
  va_list args;
  va_start(args, format);
  manager->LogV(LogContext{}, false, nullptr, severity, format, args);
  va_end(args);
}

void LogOnConsole(Severity severity, const char* format, ...) {
  char line[kLineBufferSize];
  va_list args;
  va_start(args, format);
  const int length = FormatLine(line, format, args);
  va_end(args);
  if (length <= 0) return;
  // One write for the whole line, so that lines of several threads do not mix on the console.
  line[length] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(length) + 1, stderr);
  line[length] = '\0';
  Log(severity, "%s", line);
}

void LogVerbose(Severity severity, const char* format, ...) {
  const Installed::Call manager(InstalledManager());
  va_list args;
  va_start(args, format);
  manager->LogV(LogContext{}, true, nullptr, severity, format, args);
  va_end(args);
}

void LogDeferred(Severity severity, const DeferredLine& line) {
  const Installed::Call manager(InstalledManager());
  manager->LogDeferred(LogContext{}, false, severity, line);
}

namespace detail {
namespace {

void LogPrefixedV(Severity severity, const char* source_file, int source_line, const char* pretty_function,
                  const char* format, va_list args) {
  const std::string_view name = QualifiedFunctionName(pretty_function);
  char function[512];
  const size_t length = name.size() < sizeof(function) - 1 ? name.size() : sizeof(function) - 1;
  std::memcpy(function, name.data(), length);
  function[length] = '\0';
  const char* prefix = severity == Severity::kWarning ? kWarningPrefixFormat : kErrorPrefixFormat;
  const Installed::Call manager(InstalledManager());
  manager->LogWithPrefixV(LogContext{}, !ReportScope::IsActive(), prefix, platform::CurrentProcessId(),
                          platform::CurrentThreadId(), source_file, source_line, function, nullptr, severity, format,
                          args);
}

}  // namespace

void LogPrefixed(Severity severity, const char* source_file, int source_line, const char* pretty_function,
                 const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogPrefixedV(severity, source_file, source_line, pretty_function, format, args);
  va_end(args);
}

void LogCheckFailed(const char* source_file, int source_line, const char* pretty_function, const char* condition) {
  LogPrefixed(Severity::kError, source_file, source_line, pretty_function, "checks failed ['%s']", condition);
}

}  // namespace detail
}  // namespace oxel::log
