#pragma once

#include <cstdint>

namespace oxel::metatrader {

// A 64-bit count as printf's "%llu" takes it.
inline unsigned long long Ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace oxel::metatrader
