// Checks the wildcard matcher against a plain dynamic-programming reference on short inputs, and
// runs the pattern-list functions on arbitrary bytes. Input: pattern, '\n', text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "oxel/string/string_utils.h"

namespace {

bool ReferenceMatch(const std::string& pattern, const std::string& text) {
  std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
  m[0][0] = true;
  for (size_t p = 1; p <= pattern.size(); ++p) {
    const char c = pattern[p - 1];
    for (size_t t = 0; t <= text.size(); ++t) {
      m[p][t] = c == '*' ? m[p - 1][t] || (t > 0 && m[p][t - 1])
                         : t > 0 && m[p - 1][t - 1] && (c == '?' || c == text[t - 1]);
    }
  }
  return m[pattern.size()][text.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  std::string pattern = input.substr(0, split);
  std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
  // The functions read zero-terminated texts.
  pattern = pattern.substr(0, pattern.find('\0'));
  text = text.substr(0, text.find('\0'));

  const bool match = oxel::string::IsMatch(pattern.c_str(), text.c_str());
  if (pattern.size() <= 64 && text.size() <= 256 && match != ReferenceMatch(pattern, text)) __builtin_trap();
  oxel::string::IsMatchAny(pattern.c_str(), text.c_str());
  oxel::string::StringUtils::Match(text.c_str(), pattern.c_str());
  return 0;
}
