#pragma once

// The element count of an array, as the Windows runtime's `_countof` gives it, for the size checks
// whose log lines name it. Refuses anything but an array at compile time, and takes an array member
// of a type without an object (`_countof(Message::fills)`), since only the argument's type is read.

#include <cstddef>
#include <type_traits>

namespace oxel::platform::detail {
template <typename A>
inline constexpr size_t kCountOf = [] {
  using Array = std::remove_reference_t<A>;
  static_assert(std::is_array_v<Array>, "_countof takes an array");
  return std::extent_v<Array>;
}();
}  // namespace oxel::platform::detail

#ifndef _countof
#define _countof(array) (::oxel::platform::detail::kCountOf<decltype(array)>)
#endif
