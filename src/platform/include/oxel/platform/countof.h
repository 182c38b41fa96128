#pragma once

// The element count of an array, as the Windows runtime's `_countof` gives it, for the size checks
// whose log lines name it. Refuses a pointer at compile time, and takes an array member of a type
// without an object (`_countof(Message::fills)`), since the argument is never evaluated.

#include <cstddef>

namespace oxel::platform::detail {
template <typename T, size_t N>
char (&CountOf(const T (&)[N]))[N];
}  // namespace oxel::platform::detail

#ifndef _countof
#define _countof(array) (sizeof(::oxel::platform::detail::CountOf(array)))
#endif
