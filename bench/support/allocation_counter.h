#pragma once

// Heap allocations of a benchmark program, counted by replacing the global operator new and delete
// (linked into every bench_ program). Each thread counts into a slot of its own, so counting adds no
// contention to a multithreaded run; the process-wide figures are the sums over the slots.

#include <cstdint>

namespace oxel::bench {

// Allocations made so far by the whole process, and by the calling thread.
uint64_t Allocations();
uint64_t ThreadAllocations();
// Bytes allocated and not yet freed, by the whole process.
int64_t LiveBytes();

}  // namespace oxel::bench
