#pragma once

// Text functions shared by the whole gateway: wildcard matching of names against configured
// patterns, splitting, trimming, replacing and number formatting. Names are narrow, zero-terminated
// texts compared byte by byte, case-sensitively. Every function is thread safe (no shared state).

#include <cstdint>
#include <string>
#include <vector>

namespace oxel::string {

// Deepest nesting a caller may claim through the `level` of IsMatch.
inline constexpr uint64_t kMaxMatchLevel = 256;

// Wildcard match of the whole of `str` against `pattern`: '*' matches any run of characters (the
// empty run included), '?' exactly one character, every other character itself.
// A null pattern or text is refused (false, with a check line); so is a `level` above kMaxMatchLevel.
// Callers pass level 0. The match takes at most O(length of pattern * length of text) steps, so
// patterns such as "*a*a*a*b" stay cheap against long texts.
bool IsMatch(const char* pattern, const char* str, uint64_t level = 0);

// Whether `str` matches a list of patterns separated by commas (spaces around a pattern are
// ignored). A pattern that begins with '!' excludes: a text it matches is refused wherever the
// exclusion stands in the list. True when some other pattern matched and no exclusion did; false
// for a null list or text.
bool IsMatchAny(const char* pattern_list, const char* str);

// Reads an unsigned 64-bit decimal number the way a standard input stream does: leading white space
// skipped, reading stops at the first character that cannot continue the number, characters after
// it ignored. False (and `value` unchanged) when no number starts the text or the number does not fit
// 64 bits. A '-' sign is refused rather than wrapped around.
bool FromString(uint64_t& value, const std::string& text);

class StringUtils {
 public:
  StringUtils() = delete;

  // Whether `str` matches a list of patterns separated by commas, read in order: the first pattern
  // that matches decides, true for a plain one, false for one that begins with '!'. Nothing is
  // trimmed, empty patterns are skipped, and no match at all gives false. An empty text is refused
  // (check line); a pattern longer than kMaxPatternLength characters fails the whole match.
  static constexpr size_t kMaxPatternLength = 4095;
  static bool Match(const char* str, const char* patterns);

  // Appends the pieces of `text` between `delimiter`s to `list` (which is not cleared). Empty pieces
  // between two delimiters are kept; a delimiter at the very end adds no empty last piece. False,
  // adding nothing, for an empty text.
  static bool Split(const std::string& text, std::vector<std::string>& list, char delimiter);

  // `text` with every occurrence of `from` replaced by `to`, searched left to right; inserted text is
  // not searched again. An empty `from` leaves the text as it is.
  static std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

  // `text` without spaces, tabs and other control characters at both ends.
  static std::string Trim(const std::string& text);
};

class Convert {
 public:
  Convert() = delete;

  // `value` in decimal, padded with leading zeros to exactly `digits` characters (1 to 15). Empty,
  // with an error line, when the count is out of range or the value needs more digits.
  static std::string UIntToStr(uint32_t value, int digits);
  // `value` in decimal.
  static std::string UInt64ToStr(uint64_t value);
};

}  // namespace oxel::string
