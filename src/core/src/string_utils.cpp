#include "oxel/core/string_utils.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <string_view>

#include "oxel/core/logger.h"

namespace oxel::string {
namespace {

// Greedy matcher with one backtracking point: where the last run of stars ends in the pattern, and
// the text position that run was last tried up to. A mismatch after a star lets the star take one
// more character and resumes right behind it. Falling back to the last star is enough: an earlier
// star could only take over characters the later one can take as well. Each fallback moves the
// resume position forward, so the work is bounded by O(pattern length * text length), without
// recursion.
bool WildcardMatch(const char* pattern, const char* str) {
  const char* resume_pattern = nullptr;  // just after the last run of stars
  const char* resume_str = nullptr;      // where that run's match ends so far
  while (*str) {
    if (*pattern == '*') {
      while (*pattern == '*') ++pattern;
      if (!*pattern) return true;  // a trailing star takes the rest of the text
      resume_pattern = pattern;
      resume_str = str;
    } else if (*pattern == '?' || *pattern == *str) {  // *str is no terminator, so neither is *pattern
      ++pattern;
      ++str;
    } else if (resume_pattern) {
      pattern = resume_pattern;
      str = ++resume_str;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return !*pattern;
}

// White space as the "C" locale classifies it, which a default stream uses.
bool IsStreamSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsListSeparator(char c) { return c == ' ' || c == ','; }

bool IsTrimmed(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' || byte == 0x7f;
}

}  // namespace

bool IsMatch(const char* pattern, const char* str, uint64_t level) {
  if (OXEL_CHECK_FAILED(!pattern || !str)) return false;
  if (level > kMaxMatchLevel) {
    OXEL_LOG_ERROR("maximum recursion level (%" PRIu64 ") has been reached", kMaxMatchLevel);
    return false;
  }
  return WildcardMatch(pattern, str);
}

bool IsMatchAny(const char* pattern_list, const char* str) {
  if (!pattern_list || !str) return false;
  bool matched = false;
  std::string pattern;
  const char* cursor = pattern_list;
  while (*cursor) {
    while (IsListSeparator(*cursor)) ++cursor;
    if (!*cursor) break;
    const char* end = std::strchr(cursor, ',');
    if (!end) end = cursor + std::strlen(cursor);
    // The whole pattern is matched, however long: cutting it would turn the tail of a long exclusion
    // into a pattern of its own.
    std::string_view piece(cursor, static_cast<size_t>(end - cursor));
    while (!piece.empty() && IsListSeparator(piece.back())) piece.remove_suffix(1);
    cursor = end;
    pattern.assign(piece);
    if (pattern[0] == '!') {
      if (IsMatch(pattern.c_str() + 1, str, 0)) return false;
    } else if (!matched && IsMatch(pattern.c_str(), str, 0)) {
      matched = true;
    }
  }
  return matched;
}

bool FromString(uint64_t& value, const std::string& text) {
  size_t at = 0;
  while (at < text.size() && IsStreamSpace(text[at])) ++at;
  if (at < text.size() && text[at] == '+') ++at;
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  uint64_t result = 0;
  bool overflow = false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A stream reads every digit, even past an overflow, and then reports the failure.
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const auto digit = static_cast<uint64_t>(text[at] - '0');
    if (result > (kMax - digit) / 10) overflow = true;
    if (!overflow) result = result * 10 + digit;
  }
  if (overflow) return false;
  value = result;
  return true;
}

bool StringUtils::Match(const char* str, const char* patterns) {
  if (OXEL_CHECK_FAILED(!str || !*str)) return false;
  if (!patterns || !*patterns) return false;
  std::string pattern;
  const char* cursor = patterns;
  while (*cursor) {
    const char* end = std::strchr(cursor, ',');
    if (!end) end = cursor + std::strlen(cursor);
    const auto length = static_cast<size_t>(end - cursor);
    if (length > kMaxPatternLength) {
      log::Log(log::Severity::kError, "pattern has too many characters");
      return false;
    }
    pattern.assign(cursor, length);
    cursor = *end ? end + 1 : end;
    if (pattern.empty()) continue;
    if (pattern[0] == '!') {
      if (IsMatch(pattern.c_str() + 1, str, 0)) return false;
    } else if (IsMatch(pattern.c_str(), str, 0)) {
      return true;
    }
  }
  return false;
}

bool StringUtils::Split(const std::string& text, std::vector<std::string>& list, char delimiter) {
  if (text.empty()) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(delimiter, start);
    if (end == std::string::npos) end = text.size();
    list.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return true;
}

std::string StringUtils::ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::string result;
  result.reserve(text.size());
  size_t start = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    result.append(text, start, at - start);
    result.append(to);
    start = at + from.size();
  }
  result.append(text, start, std::string::npos);
  return result;
}

std::string StringUtils::Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

std::string Convert::UIntToStr(uint32_t value, int digits) {
  char buffer[16];
  // A count of 0 or less is left to the formatting below, which cannot produce it exactly.
  const bool too_wide = digits >= static_cast<int>(sizeof(buffer));
  if (too_wide && OXEL_CHECK_FAILED(digits <= 0 || digits >= static_cast<int>(sizeof(buffer)))) return {};
  const int written = log::Sprintf(buffer, sizeof(buffer), log::kTruncate, "%0*u", digits, value);
  if (written != digits) {
    OXEL_LOG_ERROR("Sprintf() failed");
    return {};
  }
  return std::string(buffer, static_cast<size_t>(written));
}

std::string Convert::UInt64ToStr(uint64_t value) { return std::to_string(value); }

}  // namespace oxel::string
