#include "oxel/core/crash_dump.h"

#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "oxel/core/file_utils.h"
#include "oxel/core/log_line_queue.h"
#include "oxel/core/logger.h"
#include "write_all.h"

// Everything reachable from OnFatalSignal runs inside a signal handler, possibly on a thread that was
// interrupted inside malloc or holding a lock: it allocates nothing and calls only async-signal-safe
// functions (open, write, read, close, mkdir, chdir, clock_gettime, nanosleep, sigaction, abort) plus
// backtrace(), whose one unsafe step (loading the unwinder) is done at install time.

namespace oxel::core {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kAlternateStackSize = 64 * 1024;
constexpr int kBacktraceDepth = 64;
// How long a thread that crashes while another writes the dump waits for that thread to end the
// process before ending it itself (the writer may be stuck): 1000 steps of 10 ms.
constexpr int kWaitSteps = 1000;
constexpr long kWaitStepNs = 10'000'000;

// The kernel id of the thread that owns the crash being dumped; 0 while there is none.
std::atomic<pid_t> g_crashing_thread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read and written inside a signal handler");

std::atomic<CrashDumpClock> g_clock{nullptr};
static_assert(std::atomic<CrashDumpClock>::is_always_lock_free, "read inside a signal handler");

using detail::WriteAll;

// Text appended into a caller's fixed buffer; remembers when it did not fit.
class FixedText {
 public:
  explicit FixedText(std::span<char> buffer) : buffer_(buffer) {}

  void Append(const char* text, size_t length) {
    if (length >= buffer_.size() || length_ >= buffer_.size() - length) {
      overflow_ = true;
      return;
    }
    std::memcpy(buffer_.data() + length_, text, length);
    length_ += length;
  }
  void Append(const char* text) { Append(text, std::strlen(text)); }
  // `value` in decimal, zero-padded to `width` digits, with a leading '-' when negative.
  void AppendDecimal(int64_t value, int width = 1) {
    char digits[24];
    size_t count = 0;
    // Negated digit by digit, so that the most negative value needs no overflowing negation.
    const bool negative = value < 0;
    do {
      const int64_t digit = value % 10;
      digits[count++] = static_cast<char>('0' + (negative ? -digit : digit));
      value /= 10;
    } while (value != 0);
    while (count < static_cast<size_t>(width) && count < sizeof(digits)) digits[count++] = '0';
    if (negative) Append("-", 1);
    for (size_t i = count; i > 0; --i) Append(&digits[i - 1], 1);
  }
  void AppendHex(uintptr_t value) {
    char digits[2 + 2 * sizeof(value)];
    digits[0] = '0';
    digits[1] = 'x';
    for (size_t i = 0; i < 2 * sizeof(value); ++i) {
      digits[sizeof(digits) - 1 - i] = "0123456789abcdef"[(value >> (4 * i)) & 0xf];
    }
    Append(digits, sizeof(digits));
  }

  size_t length() const { return length_; }
  bool overflow() const { return overflow_; }
  const char* data() const { return buffer_.data(); }
  void Clear() {
    length_ = 0;
    overflow_ = false;
  }

 private:
  std::span<char> buffer_;
  size_t length_ = 0;
  bool overflow_ = false;
};

// Lines written to a file descriptor through a small buffer on the stack.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  ~FdWriter() { Flush(); }
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  FdWriter& operator<<(const char* text) {
    const size_t length = std::strlen(text);
    if (length > sizeof(buffer_) / 2) {
      Flush();
      WriteAll(fd_, text, length);
      return *this;
    }
    Reserve(length);
    text_.Append(text, length);
    return *this;
  }
  FdWriter& Decimal(int64_t value) {
    Reserve(24);
    text_.AppendDecimal(value);
    return *this;
  }
  FdWriter& Hex(uintptr_t value) {
    Reserve(24);
    text_.AppendHex(value);
    return *this;
  }
  void Flush() {
    WriteAll(fd_, text_.data(), text_.length());
    text_.Clear();
  }

 private:
  void Reserve(size_t length) {
    if (text_.length() + length >= sizeof(buffer_)) Flush();
  }

  int fd_;
  char buffer_[512];
  FixedText text_{buffer_};
};

int64_t CurrentSeconds() {
  if (const CrashDumpClock clock = g_clock.load()) return clock();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

struct CivilTime {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
};

// The proleptic Gregorian date and time of day of a count of seconds since 1970-01-01 00:00:00 UTC
// (gmtime_r takes a lock, so it is computed here).
CivilTime CivilFromSeconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  // Days to year, month and day over 400-year eras that start on March 1st, so that the leap day is the
  // last day of a year.
  const int64_t shifted = days + 719468;  // days from 0000-03-01 to 1970-01-01
  const int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const int64_t day_of_era = shifted - era * 146097;                                               // [0, 146096]
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;  // [0, 399]
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);  // [0, 365]
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;                                     // [0, 11]
  CivilTime civil{};
  civil.day = static_cast<int>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  civil.month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  civil.year = year_of_era + era * 400 + (civil.month <= 2 ? 1 : 0);
  civil.hour = static_cast<int>(second_of_day / 3600);
  civil.minute = static_cast<int>(second_of_day / 60 % 60);
  civil.second = static_cast<int>(second_of_day % 60);
  return civil;
}

const char* SignalName(int signal) {
  switch (signal) {
    case 0: return "C++ exception";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "unexpected signal";
  }
}

uintptr_t InstructionPointer(const void* context) {
  if (!context) return 0;
  const auto* ucontext = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(ucontext->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(ucontext->uc_mcontext.pc);
#else
  (void)ucontext;
  return 0;
#endif
}

void CopyFile(const char* path, int to_fd) {
  const int from_fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (from_fd < 0) return;
  char buffer[1024];
  for (;;) {
    const ssize_t got = ::read(from_fd, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    WriteAll(to_fd, buffer, static_cast<size_t>(got));
  }
  ::close(from_fd);
}

void WriteDump(int fd, const ExceptionPointers* exception_pointers, const char* file_name) {
  const ExceptionPointers none;
  const ExceptionPointers& fault = exception_pointers ? *exception_pointers : none;
  {
    FdWriter out(fd);
    out << "crash dump " << file_name << "\n";
    out << "version: " << GetCrashDumpSettings().crash_dump_version.c_str() << "\n";
    out << "process: ";
    out.Decimal(::getpid()) << "\n";
    out << "thread: ";
    out.Decimal(::gettid()) << "\n";
    out << "signal: ";
    out.Decimal(fault.signal) << " (" << SignalName(fault.signal) << ")\n";
    out << "address: ";
    out.Hex(reinterpret_cast<uintptr_t>(fault.address)) << "\n";
    if (fault.context) {
      out << "instruction pointer: ";
      out.Hex(InstructionPointer(fault.context)) << "\n";
    }
    out << "description: " << (fault.description ? fault.description : "(none)") << "\n";
    out << "\nbacktrace:\n";
  }
  void* frames[kBacktraceDepth];
  const int depth = ::backtrace(frames, kBacktraceDepth);
  ::backtrace_symbols_fd(frames, depth, fd);
  WriteAll(fd, "\nmemory map:\n", 13);
  CopyFile("/proc/self/maps", fd);
}

// Creates `folder` and every missing parent; errors are ignored (the chdir that follows reports them).
void CreateFolderWithParents(const char* folder) {
  char path[PATH_MAX];
  const size_t length = std::strlen(folder);
  if (length == 0 || length >= sizeof(path)) return;
  std::memcpy(path, folder, length + 1);
  for (size_t i = 1; i < length; ++i) {
    if (path[i] != '/' || path[i - 1] == '/') continue;
    path[i] = '\0';
    ::mkdir(path, 0755);
    path[i] = '/';
  }
  ::mkdir(path, 0755);
}

void EnterCrashFolder(bool in_signal_handler) {
  const std::string& folder = GetCrashDumpSettings().crash_dump_directory;
  if (folder.empty()) return;
  CreateFolderWithParents(folder.c_str());
  if (!in_signal_handler) {
    filesystem::FileUtils::SetWorkingDirectory(folder.c_str());  // logs its own error line
    return;
  }
  // The log is out of reach inside a signal handler; the same line goes to stderr.
  if (::chdir(folder.c_str()) != 0) {
    const int error = errno;
    FdWriter err(STDERR_FILENO);
    err << "SetCurrentDirectory(" << folder.c_str() << ") failed with error ";
    err.Decimal(error) << "\n";
  }
}

enum class Claim { kFirst, kAgainOnThisThread, kOtherThread };

Claim ClaimTheCrash() {
  const pid_t self = ::gettid();
  pid_t owner = 0;
  if (g_crashing_thread.compare_exchange_strong(owner, self)) return Claim::kFirst;
  return owner == self ? Claim::kAgainOnThisThread : Claim::kOtherThread;
}

[[noreturn]] void EndProcess() {
  // SIGABRT back to its default action first, so that abort() does not enter OnFatalSignal again.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGABRT, &action, nullptr);
  std::abort();
}

// Gives the thread that writes the dump of an earlier crash time to end the process, then ends it.
[[noreturn]] void WaitForTheProcessToEnd() {
  for (int step = 0; step < kWaitSteps; ++step) {
    timespec pause{0, kWaitStepNs};
    ::nanosleep(&pause, nullptr);
  }
  EndProcess();
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  ExceptionPointers fault;
  fault.signal = signal;
  // si_addr means the faulting address only for a fault the kernel raised (si_code > 0); a signal sent
  // with kill or raise carries the sender there.
  if (info && info->si_code > 0 && signal != SIGABRT) fault.address = info->si_addr;
  fault.context = context;
  CrashDumpFilter(&fault);
  EndProcess();
}

}  // namespace

CrashDumpSettings& GetCrashDumpSettings() {
  // Never destroyed: a crash during exit still finds it.
  static CrashDumpSettings* const settings = new CrashDumpSettings();
  return *settings;
}

size_t FormatCrashDumpFileName(int64_t seconds_since_1970, const char* version, std::span<char> buffer) {
  FixedText name(buffer);
  const CivilTime time = CivilFromSeconds(seconds_since_1970);
  name.AppendDecimal(time.year, 4);
  name.AppendDecimal(time.month, 2);
  name.AppendDecimal(time.day, 2);
  name.Append("_");
  name.AppendDecimal(time.hour, 2);
  name.AppendDecimal(time.minute, 2);
  name.AppendDecimal(time.second, 2);
  name.Append("_v");
  name.Append(version ? version : "");
  name.Append(".dmp");
  if (name.overflow()) {
    if (!buffer.empty()) buffer[0] = '\0';
    return 0;
  }
  buffer[name.length()] = '\0';  // Append keeps one byte free for it
  return name.length();
}

void SetCrashDumpClockForTests(CrashDumpClock clock) { g_clock.store(clock); }

void WriteMiniDump(const ExceptionPointers* exception_pointers) {
  char name[NAME_MAX + 1];
  if (FormatCrashDumpFileName(CurrentSeconds(), GetCrashDumpSettings().crash_dump_version.c_str(), name) == 0) return;
  const int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  WriteDump(fd, exception_pointers, name);
  ::close(fd);
}

int CrashDumpFilter(const ExceptionPointers* exception_pointers) {
  switch (ClaimTheCrash()) {
    case Claim::kFirst:
      break;
    case Claim::kAgainOnThisThread:
      return 1;  // the guard's own abort(), or a fault while the dump was written: no second dump
    case Claim::kOtherThread:
      WaitForTheProcessToEnd();
  }
  // What the log still holds reaches its file first: the lines just before a crash tell most of it.
  log::WriteQueuedLogLinesForCrash();
  const bool in_signal_handler = exception_pointers && exception_pointers->signal != 0;
  EnterCrashFolder(in_signal_handler);
  WriteMiniDump(exception_pointers);
  return 1;
}

void InstallCrashHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    GetCrashDumpSettings();
    // The first backtrace() loads the unwinder (dlopen, malloc); it must not be the one in the handler.
    void* frame[1];
    ::backtrace(frame, 1);

    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With every fatal signal blocked while the handler runs, a fault inside it is not delivered to it
    // again: the kernel ends the process.
    sigemptyset(&action.sa_mask);
    for (const int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
    for (const int signal : kFatalSignals) {
      if (::sigaction(signal, &action, nullptr) != 0) {
        OXEL_LOG_ERROR("sigaction(%d) failed with error %u", signal, static_cast<unsigned>(errno));
      }
    }
  });
}

namespace detail {

namespace {

// The alternate stack this thread got from EnsureAlternateSignalStack, and the one it had before.
// Trivially destructible, so that it can be read at any point of the thread's end.
struct ThreadAlternateStack {
  bool settled = false;  // looked at on this thread: ours is in place, or the thread's own is kept
  void* mapping = nullptr;  // ours, with a guard page below the stack; null when the thread's own is kept
  size_t mapping_size = 0;
  void* stack = nullptr;  // ours, above the guard page
  stack_t previous{};
};
thread_local ThreadAlternateStack t_alternate_stack;

// Puts the previous stack back and unmaps ours when the thread ends. Thread-local destructors run
// before the thread's keyed data is freed, so whoever installed the previous stack (a sanitizer's
// thread start, for instance) finds its own again when it frees it, not ours.
struct AlternateStackRelease {
  void Arm() {}  // the first use on a thread registers the destructor there
  ~AlternateStackRelease() {
    ThreadAlternateStack& state = t_alternate_stack;
    if (!state.mapping) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_ONSTACK)) return;
    // Someone replaced ours since: theirs stays, and ours stays mapped in case they kept a pointer to it.
    if (current.ss_sp != state.stack) return;
    stack_t previous = state.previous;
    previous.ss_flags &= ~SS_ONSTACK;
    if (::sigaltstack(&previous, nullptr) != 0) return;  // ours stays in place: leaked rather than unmapped
    ::munmap(state.mapping, state.mapping_size);
    state.mapping = nullptr;
  }
};
thread_local AlternateStackRelease t_alternate_stack_release;

void InstallAlternateSignalStack(ThreadAlternateStack& state) {
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) {
    OXEL_LOG_ERROR("sigaltstack failed with error %u", static_cast<unsigned>(errno));
    return;
  }
  if (current.ss_flags & SS_ONSTACK) return;  // running on it: it cannot be changed
  if (!(current.ss_flags & SS_DISABLE) && current.ss_size >= kAlternateStackSize) {
    state.settled = true;
    return;
  }

  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t stack_size = std::max(kAlternateStackSize, static_cast<size_t>(::sysconf(_SC_MINSIGSTKSZ)));
  const size_t size = (stack_size + page - 1) / page * page + page;
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    OXEL_LOG_ERROR("mmap(%zu) of the alternate signal stack failed with error %u", size,
                   static_cast<unsigned>(errno));
    return;  // tried again by the next guarded region
  }
  // A guard page below the stack: a handler that overflows it is ended by the kernel.
  ::mprotect(mapping, page, PROT_NONE);
  stack_t ours{};
  ours.ss_sp = static_cast<char*>(mapping) + page;
  ours.ss_size = size - page;
  ours.ss_flags = 0;
  if (::sigaltstack(&ours, nullptr) != 0) {
    OXEL_LOG_ERROR("sigaltstack failed with error %u", static_cast<unsigned>(errno));
    ::munmap(mapping, size);
    return;
  }
  state.settled = true;
  state.mapping = mapping;
  state.mapping_size = size;
  state.stack = ours.ss_sp;
  state.previous = current;
  t_alternate_stack_release.Arm();
}

}  // namespace

void EnsureAlternateSignalStack() {
  ThreadAlternateStack& state = t_alternate_stack;
  if (!state.settled) InstallAlternateSignalStack(state);
}

void EndProcessOnEscapedException(const char* description) {
  ExceptionPointers fault;
  fault.description = description;
  CrashDumpFilter(&fault);
  std::abort();
}

}  // namespace detail
}  // namespace oxel::core
