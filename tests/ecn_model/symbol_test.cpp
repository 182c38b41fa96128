/*
 * Checks Symbol, a name kept in 16 zero-filled bytes that are compared and hashed as two 8-byte
 * words. Longer names are cut to 15 characters, which leaves a terminating zero. The expected
 * order and hashes depend on little-endian words, so the order is not alphabetical.
 */
#include "oxel/ecn_model/symbol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace oxel::ecn {
namespace {

// Exposes the bytes after the name as well; they must be zero, because equality and hash cover
// whole words.
std::string Bytes(const Symbol& symbol) {
  std::string bytes(sizeof(Symbol), '\0');
  std::memcpy(bytes.data(), &symbol, sizeof(Symbol));
  return bytes;
}

TEST(Symbol, MissingOrEmptyNameGivesTheEmptySymbol) {
  EXPECT_TRUE(Symbol().IsEmpty());
  EXPECT_TRUE(Symbol(nullptr).IsEmpty());
  EXPECT_TRUE(Symbol("").IsEmpty());
  EXPECT_EQ(Bytes(Symbol("")), std::string(16, '\0'));
  EXPECT_STREQ(Symbol().GetName(), "");
  EXPECT_FALSE(Symbol("A").IsEmpty());
}

TEST(Symbol, KeepsAtMostFifteenCharactersAndZeroFillsTheRest) {
  struct Case {
    const char* name;
    const char* kept;
  };
  const Case cases[] = {
      {"EURUSD", "EURUSD"},
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNO"},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNO"},
  };
  for (const auto& c : cases) {
    const Symbol symbol(c.name);
    EXPECT_STREQ(symbol.GetName(), c.kept) << c.name;
    std::string expected(c.kept);
    expected.resize(16, '\0');
    EXPECT_EQ(Bytes(symbol), expected) << c.name;
  }
}

TEST(Symbol, NamesThatAgreeInTheirFirstFifteenCharactersAreEqual) {
  EXPECT_EQ(Symbol("ABCDEFGHIJKLMNO-one"), Symbol("ABCDEFGHIJKLMNO-two"));
  EXPECT_EQ(Symbol("EURUSD"), Symbol(std::string("EURUSD").c_str()));
  EXPECT_NE(Symbol("EURUSD"), Symbol("EURUSD."));
  EXPECT_NE(Symbol("EURUSD"), Symbol());
}

// Later characters weigh more in a little-endian word. USDJPY ends in Y and comes last; the others
// end in D, and AUDCAD leads them with A before S. The third characters P, R and U then order the
// rest.
TEST(Symbol, OrdersByTheTwoWordsReadAsSignedIntegers) {
  const std::set<Symbol> symbols = {Symbol("USDJPY"), Symbol("EURUSD"), Symbol("XAUUSD"), Symbol("GBPUSD"),
                                    Symbol("AUDCAD")};
  std::vector<std::string> order;
  for (const auto& symbol : symbols) order.emplace_back(symbol.GetName());
  EXPECT_EQ(order, (std::vector<std::string>{"AUDCAD", "GBPUSD", "EURUSD", "XAUUSD", "USDJPY"}));
}

TEST(Symbol, EighthCharacterFromTheTopHalfComesFirst) {
  // 0x80 in the eighth byte is the sign bit of the first word.
  const Symbol high("ABCDEFG\x80");
  for (const char* name : {"", "A", "ZZZZZZZ", "\x7f\x7f\x7f\x7f\x7f\x7f\x7f", "ABCDEFG\x7f", "\xff\xff\xff\xff\xff\xff\xff"}) {
    EXPECT_LT(high, Symbol(name)) << name;
    EXPECT_GT(Symbol(name), high) << name;
  }
  // Within the top half the first word still orders as a signed integer: 0x80 lowest, 0xff highest.
  const Symbol top("\x01\x01\x01\x01\x01\x01\x01\xff");
  EXPECT_LT(high, top);
  EXPECT_LT(top, Symbol(""));
}

// EURUSD.a fills the first word exactly, so whatever follows lands in the second.
TEST(Symbol, SecondWordDecidesWhenTheFirstEightCharactersAgree) {
  EXPECT_LT(Symbol("EURUSD.aB"), Symbol("EURUSD.aC"));
  EXPECT_LT(Symbol("EURUSD.a"), Symbol("EURUSD.aA"));
  EXPECT_LT(Symbol("EURUSD.aBA"), Symbol("EURUSD.aAB"));  // the later character weighs more
  EXPECT_FALSE(Symbol("EURUSD.aB") < Symbol("EURUSD.aB"));
}

TEST(Symbol, HashIsTheSumOfTheTwoWords) {
  // Words written out from the bytes, little-endian.
  EXPECT_EQ(Symbol("EURUSD").Hash(), 0x0000445355525545u);
  EXPECT_EQ(Symbol("ABCDEFGHIJKLMNO").Hash(), 0x4847464544434241u + 0x004F4E4D4C4B4A49u);
  // The sum wraps around modulo 2^64.
  const std::string all_ones(15, '\xff');
  // The first word is all ones, or -1, and the second is 0x00FFFFFFFFFFFFFF because its last byte
  // stays zero; their sum is one less than the second word.
  EXPECT_EQ(Symbol(all_ones.c_str()).Hash(), 0x00FFFFFFFFFFFFFEu);
  EXPECT_EQ(Symbol().Hash(), 0u);
  EXPECT_EQ(std::hash<Symbol>{}(Symbol("EURUSD")), Symbol("EURUSD").Hash());
}

TEST(Symbol, ServesAsTheKeyOfHashSets) {
  std::unordered_set<Symbol> symbols = {Symbol("EURUSD"), Symbol("GBPUSD")};
  // The insertion must fail: equal symbols have equal hashes, so the set finds the one it holds.
  EXPECT_FALSE(symbols.insert(Symbol("EURUSD")).second);
  EXPECT_TRUE(symbols.contains(Symbol("GBPUSD")));
  EXPECT_FALSE(symbols.contains(Symbol("USDJPY")));
}

}  // namespace
}  // namespace oxel::ecn
