#include "oxel/core/logger.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "oxel/core/log_line_queue.h"
#include "oxel/core/spin_lock.h"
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

// True for a format of plain text and "%s" (or "%%") only, such as the order path's "%s" and
// "execution report: %s": CopyPlainFormat writes those without printf, whose own cost per line was
// several hundred nanoseconds on the trading threads.
bool IsPlainFormat(const char* format) {
  for (const char* c = std::strchr(format, '%'); c; c = std::strchr(c + 2, '%')) {
    if (c[1] != 's' && c[1] != '%') return false;
  }
  return true;
}

// vsnprintf's text of a plain format, cut at kMaxLineLength; its length.
size_t CopyPlainFormat(char (&buffer)[kLineBufferSize], const char* format, va_list args) {
  size_t size = 0;
  const auto append = [&](const char* text, size_t length) {
    const size_t count = std::min(length, kMaxLineLength - size);
    std::memcpy(buffer + size, text, count);
    size += count;
  };
  for (const char* c = format; *c && size < kMaxLineLength;) {
    const char* percent = std::strchr(c, '%');
    if (!percent) {
      append(c, std::strlen(c));
      break;
    }
    append(c, static_cast<size_t>(percent - c));
    if (percent[1] == '%') {
      append("%", 1);
    } else {
      const char* text = va_arg(args, const char*);
      if (!text) text = "(null)";  // as glibc's printf writes it
      append(text, std::strlen(text));
    }
    c = percent + 2;
  }
  buffer[size] = '\0';
  return size;
}

}  // namespace

int FormatLine(char (&buffer)[kLineBufferSize], const char* format, va_list args) {
  if (!format) return -1;
  if (IsPlainFormat(format)) {
    const size_t length = CopyPlainFormat(buffer, format, args);
    return length > 0 ? static_cast<int>(length) : -1;
  }
  const int written = std::vsnprintf(buffer, kMaxLineLength + 1, format, args);
  if (written <= 0) return -1;
  return static_cast<size_t>(written) > kMaxLineLength ? static_cast<int>(kMaxLineLength) : written;
}

int FormatPrefixedLine(char (&buffer)[kLineBufferSize], const char* prefix_format, int32_t process_id,
                       int32_t thread_id, const char* source_file, int32_t source_line, const char* function,
                       const char* format, va_list args) {
  if (!prefix_format || !source_file || !function || !format) return -1;
  const int prefix_length = Sprintf(buffer, kLineBufferSize, kTruncate, prefix_format, process_id, thread_id,
                                    source_file, source_line, function);
  if (prefix_length <= 0 || static_cast<size_t>(prefix_length) >= kMaxLineLength) return -1;
  const size_t room = kMaxLineLength - static_cast<size_t>(prefix_length);
  const int written = std::vsnprintf(buffer + prefix_length, room + 1, format, args);
  if (written <= 0) return -1;
  return prefix_length + static_cast<int>(static_cast<size_t>(written) > room ? room : static_cast<size_t>(written));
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
