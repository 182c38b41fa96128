#pragma once

// The crash guard of the gateway: a fault or an escaped C++ exception inside a guarded region writes a
// text dump into the crash folder and ends the process with abort().
//
// One dump per crash: the first thread that reaches the guard writes it; a second thread that crashes
// meanwhile waits for the first to end the process, and the guard's own abort() writes nothing more.
// A fault while the dump is being written ends the process at once.
//
// The dump is a text file named "<UTC %Y%m%d_%H%M%S>_v<version>.dmp" in the current working directory,
// which the guard first moves to the crash folder. It holds the signal, the faulting address, the
// description, a backtrace and the process's memory map (/proc/self/maps).

#include <cxxabi.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <utility>

namespace oxel::core {

// Process-wide, made on first use, kept until the process ends. Set both before guarded regions run:
// a crash reads them without a lock.
struct CrashDumpSettings {
  std::string crash_dump_directory;  // receives dumps; empty: the current working directory
  std::string crash_dump_version;    // put into dump file names
};
CrashDumpSettings& GetCrashDumpSettings();

// What the guard knows of the fault: the signal (0 for a C++ exception that escaped a guarded region),
// the faulting address (si_addr; null when none), a short description (the exception's what(), or null),
// and the signal's ucontext (null when none).
struct ExceptionPointers {
  int signal = 0;
  const void* address = nullptr;
  const char* description = nullptr;
  const void* context = nullptr;
};

// The filter of every guarded region: writes the log lines still queued into the log file, moves to the
// crash folder (creating it and its parents) and writes the dump, unless this thread has already written
// the dump of this crash. When another thread is
// writing the dump of an earlier crash, waits for it to end the process and never returns. Always
// returns 1: the caller ends the process next.
// With a nonzero signal it runs as part of the signal handler and makes async-signal-safe calls only; a
// crash folder that cannot be entered is then reported on stderr instead of the log.
int CrashDumpFilter(const ExceptionPointers* exception_pointers);

// Writes the dump into the current working directory, replacing a file of the same name. Failures are
// not reported: the process is ending. Async-signal-safe.
void WriteMiniDump(const ExceptionPointers* exception_pointers);

// Installs the fatal-signal handlers (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) once per process
// (idempotent, thread safe). Installed after a sanitizer's own handlers, they replace them.
void InstallCrashHandler();

// The dump file name of a crash at `seconds_since_1970` (UTC) of `version`, written zero-terminated into
// `buffer`. Returns the name's length, or 0 (and an empty text when there is room) when it does not fit.
// Async-signal-safe.
size_t FormatCrashDumpFileName(int64_t seconds_since_1970, const char* version, std::span<char> buffer);

// For tests: the clock that names dump files, in seconds since 1970 (UTC); null restores the system clock.
// The clock is called inside the signal handler and must be async-signal-safe.
using CrashDumpClock = int64_t (*)();
void SetCrashDumpClockForTests(CrashDumpClock clock);

namespace detail {

// Gives the calling thread an alternate signal stack, so that a stack overflow can still be handled,
// and keeps it until the thread ends: the first call on a thread maps it (with a guard page below it)
// unless the thread already has one that is large enough; later calls cost a thread-local read. At the
// thread's end the previous stack goes back and ours is unmapped. Guarded regions run on every MT5
// callback, so mapping and unmapping a stack around each of them would cost every request several
// system calls.
void EnsureAlternateSignalStack();

// Called inside the handler of an exception that escaped a guarded region: CrashDumpFilter, then abort().
[[noreturn]] void EndProcessOnEscapedException(const char* description);

}  // namespace detail

// Runs `region` as a guarded region on the calling thread: makes sure the handlers are installed, makes
// sure the thread has an alternate signal stack (so a stack overflow still dumps), and catches any
// C++ exception escaping `region` (std::exception and anything else): CrashDumpFilter, then std::abort().
template <typename Region>
void RunGuarded(Region&& region) {
  InstallCrashHandler();
  detail::EnsureAlternateSignalStack();
  try {
    std::forward<Region>(region)();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation unwinds through the region; swallowing it would end the process
  } catch (const std::exception& exception) {
    detail::EndProcessOnEscapedException(exception.what());
  } catch (...) {
    detail::EndProcessOnEscapedException(nullptr);
  }
}

}  // namespace oxel::core
