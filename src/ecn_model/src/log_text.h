#pragma once

#include <cstddef>
#include <cstring>

#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

// Room for any price text that Price::ToString writes, "<invalid value>" included.
inline constexpr size_t kPriceTextSize = 64;

// A record's symbol as a zero-terminated text, for log lines: a record from an engine may fill all
// 16 bytes.
struct SymbolText {
  explicit SymbolText(const Symbol& symbol) {
    std::memcpy(text, symbol.GetName(), Symbol::kSize);
    text[Symbol::kSize] = '\0';
  }
  char text[Symbol::kSize + 1];
};

}  // namespace oxel::ecn
