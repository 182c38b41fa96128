#pragma once

// Expected wire bytes are written in the tests as hex text ("0D 04 00 00 00"), worked out by hand from
// the field tables: tag = field number << 3 | wire type (0 varint, 1 eight bytes, 2 length-delimited,
// 5 four bytes), varints in 7-bit groups, least significant first.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace oxel::testing {

// "0D 04 00 00 00" for the bytes of `bytes`.
inline std::string Hex(std::string_view bytes) {
  std::string text;
  char digits[4];
  for (const char c : bytes) {
    std::snprintf(digits, sizeof(digits), "%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    if (!text.empty()) text += ' ';
    text += digits;
  }
  return text;
}

// The bytes that `hex` spells; blanks between the pairs are ignored.
inline std::string Bytes(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char c : hex) {
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = value;
    } else {
      bytes += static_cast<char>(high << 4 | value);
      high = -1;
    }
  }
  return bytes;
}

}  // namespace oxel::testing
