#pragma once

// Heap allocations of a benchmark program, counted by replacing the global operator new and delete
// (linked into every bench_ program). Each thread counts into a slot of its own, so counting adds no
// contention to a multithreaded run; the process-wide figures are the sums over the slots.
//
// The locks a thread takes are counted too: the program's own pthread_mutex_lock, _trylock,
// pthread_rwlock_rdlock and _wrlock stand in front of the C library's (std::mutex, std::shared_mutex,
// the condition variables' mutexes and every library's calls included; the C library's own internal
// locks are not). Not in a sanitised build, whose runtime intercepts the same calls: there every lock
// count stays 0.

#include <cstdint>

namespace oxel::bench {

// Allocations made so far by the whole process, and by the calling thread.
uint64_t Allocations();
uint64_t ThreadAllocations();
// Bytes allocated and not yet freed, by the whole process.
int64_t LiveBytes();

// While on for a thread, each of its allocations writes its call stack to stderr (raw frames, for
// addr2line): how a benchmark finds what allocates on a path that should not.
void TraceThreadAllocations(bool on);

// Locks taken by the calling thread so far.
uint64_t ThreadLocks();

// Who made the allocations (or took the locks) of a thread while its attribution was on (see
// AttributeThreadAllocations).
struct AttributedCounts {
  uint64_t program = 0;    // the program's own code
  uint64_t logging = 0;    // formatting and writing log lines
  uint64_t equipment = 0;  // the test equipment's module, called by the program on its thread
};

// The shared library of the test equipment (the stand-in MT5 server): the one that holds `address`.
void SetTestEquipmentModule(const void* address);
// While on for a thread, each of its allocations is charged by its call stack: to logging when a
// frame lies in the logging code (oxel::log, the MT5 logger manager), else to the module of the
// innermost frame outside the C and C++ runtime (the standard library's templates included). Walking
// the stack costs microseconds: for a pass that is not timed. The program must export its symbols
// (-rdynamic) for logging and the library's templates to be told apart.
// The locks the thread takes meanwhile are charged the same way.
void AttributeThreadAllocations(bool on);
AttributedCounts ThreadAttributedCounts();
AttributedCounts ThreadAttributedLocks();

}  // namespace oxel::bench
