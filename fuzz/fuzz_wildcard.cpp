// Checks the wildcard matcher against a plain dynamic-programming reference on short inputs, and
// runs the pattern-list functions on arbitrary bytes. Input: pattern, '\n', text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "oxel/core/string_utils.h"
#include "oxel/support/wildcard_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\n');
  std::string pattern = input.substr(0, split);
  std::string text = split == std::string::npos ? std::string() : input.substr(split + 1);
  // The functions read zero-terminated texts.
  pattern = pattern.substr(0, pattern.find('\0'));
  text = text.substr(0, text.find('\0'));

  const bool match = oxel::string::IsMatch(pattern.c_str(), text.c_str());
  if (pattern.size() <= 64 && text.size() <= 256 && match != oxel::testing::ReferenceWildcardMatch(pattern, text)) __builtin_trap();
  oxel::string::IsMatchAny(pattern.c_str(), text.c_str());
  oxel::string::StringUtils::Match(text.c_str(), pattern.c_str());
  return 0;
}
