#pragma once

#include <string>
#include <vector>

namespace oxel::testing {

// The wildcard rule answered by dynamic programming over (pattern prefix, text prefix): slow, but
// plainly the rule ('*' any run, '?' one character, anything else itself). Tests and the fuzz target
// check the matcher against it.
inline bool ReferenceWildcardMatch(const std::string& pattern, const std::string& text) {
  std::vector<std::vector<bool>> m(pattern.size() + 1, std::vector<bool>(text.size() + 1, false));
  m[0][0] = true;
  for (size_t p = 1; p <= pattern.size(); ++p) {
    const char c = pattern[p - 1];
    for (size_t t = 0; t <= text.size(); ++t) {
      if (c == '*') {
        m[p][t] = m[p - 1][t] || (t > 0 && m[p][t - 1]);
      } else {
        m[p][t] = t > 0 && m[p - 1][t - 1] && (c == '?' || c == text[t - 1]);
      }
    }
  }
  return m[pattern.size()][text.size()];
}

}  // namespace oxel::testing
