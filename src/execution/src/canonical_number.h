#pragma once

// Numbers of settings texts: accepted only in their canonical decimal form (no sign but a leading '-'
// for negative values, no leading zeros, no blanks), so that one number has exactly one spelling.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/strings/numbers.h"

namespace oxel::mt5::detail {

template <typename T>
bool ParseCanonical(std::string_view text, T& value) {
  T parsed{};
  if (!absl::SimpleAtoi(absl::string_view(text.data(), text.size()), &parsed) || std::to_string(parsed) != text) {
    return false;
  }
  value = parsed;
  return true;
}

}  // namespace oxel::mt5::detail
