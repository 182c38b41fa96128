#pragma once

#include <cstdint>

namespace oxel::core {

// A new identifier: the low 32 bits of the calendar time in seconds in the upper half, and the next
// value of one process-wide 32-bit counter (incremented before use, wrapping) in the lower half.
// Configuration versions, order ids, depth-entry ids and request ids all come from this one counter,
// so two ids made in the same second still differ. Thread safe.
uint64_t NewTimestampedId();

}  // namespace oxel::core
