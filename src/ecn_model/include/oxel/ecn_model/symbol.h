#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

namespace oxel::ecn {

// The name of an instrument on the matching-engine side, in a fixed 16-byte field: at most 15
// characters, every byte after the last one zero, so two equal names have identical bytes. The field
// is read as two little-endian 64-bit words for comparing, ordering and hashing. It is also the
// symbol field of the matching-engine records, so it has no alignment of its own.
//
// The order of symbols is that of the first word read as a signed integer, then of the second: the
// eighth character weighs most, and the order is not alphabetical (AUDCAD < GBPUSD < EURUSD < XAUUSD
// < USDJPY). Sets of symbols are iterated, and work is bound to threads, in this order.
class Symbol {
 public:
  static constexpr size_t kSize = 16;
  static constexpr size_t kMaxLength = kSize - 1;

  // The empty symbol: 16 zero bytes.
  Symbol() = default;
  // The first kMaxLength characters of `name` up to its terminating zero; null or "" gives the empty
  // symbol.
  explicit Symbol(const char* name) {
    if (name != nullptr) std::memcpy(name_, name, ::strnlen(name, kMaxLength));
  }

  bool IsEmpty() const { return Word(0) == 0 && Word(1) == 0; }

  // The name as a zero-terminated text. A symbol built here always ends with a zero byte; one copied
  // from a record received from outside may fill all 16 bytes, so such a name is printed with a
  // precision ("%.16s") or copied out first.
  const char* GetName() const { return name_; }

  // The sum of the two words, modulo 2^64.
  size_t Hash() const { return static_cast<size_t>(Word(0) + Word(1)); }

  friend bool operator==(const Symbol& lhs, const Symbol& rhs) {
    return lhs.Word(0) == rhs.Word(0) && lhs.Word(1) == rhs.Word(1);
  }
  friend std::strong_ordering operator<=>(const Symbol& lhs, const Symbol& rhs) {
    if (const auto order = static_cast<int64_t>(lhs.Word(0)) <=> static_cast<int64_t>(rhs.Word(0)); order != 0) {
      return order;
    }
    return static_cast<int64_t>(lhs.Word(1)) <=> static_cast<int64_t>(rhs.Word(1));
  }

 private:
  // Word 0 is bytes 0 to 7, word 1 bytes 8 to 15, each read little-endian.
  uint64_t Word(size_t index) const {
    uint64_t word;
    std::memcpy(&word, name_ + index * sizeof(word), sizeof(word));
    return word;
  }

  static_assert(std::endian::native == std::endian::little, "symbol words are read in the host's byte order");

  char name_[kSize] = {};
};

static_assert(sizeof(Symbol) == Symbol::kSize && alignof(Symbol) == 1);

}  // namespace oxel::ecn

template <>
struct std::hash<oxel::ecn::Symbol> {
  size_t operator()(const oxel::ecn::Symbol& symbol) const noexcept { return symbol.Hash(); }
};
