// Builds a Json settings reader from arbitrary bytes and asks it for parameters along paths made
// from the quoted words of the same input, so that walks reach real members and array elements.
// Every number of a text it accepts must read as an unsigned integer exactly when its text is one
// that 64 bits hold, and as that integer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_json_numbers.h"
#include "fuzz_support.h"
#include "oxel/core/json.h"
#include "oxel/core/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();

  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> words = oxel::fuzzing::QuotedWords(text);
  const oxel::core::Json json(text);

  if (json.IsValid()) {
    for (const auto& number : oxel::fuzzing::AddressableNumbers(text)) {
      const oxel::testing::ExpectedJsonNumber expected = oxel::testing::ExpectedValueOf(number.text);
      if (expected.kind == oxel::testing::ExpectedJsonNumber::Kind::kTooLarge) __builtin_trap();
      const bool is_unsigned = expected.kind == oxel::testing::ExpectedJsonNumber::Kind::kUnsigned;
      uint64_t value = 0;
      if (json.GetUIntParameter(number.path, "", value) != is_unsigned) __builtin_trap();
      if (is_unsigned && value != expected.unsigned_value) __builtin_trap();
    }
  }

  // A few walks per input: every path once with an empty name and once with a name of the input.
  std::vector<std::string> paths = {"", "0"};
  std::vector<std::string> names = {"Webhook", "Verbosity"};
  for (size_t i = 0; i < words.size(); ++i) {
    names.push_back(words[i]);
    paths.push_back(words[i]);
    if (i + 1 < words.size()) paths.push_back(words[i] + "." + words[i + 1]);
  }
  if (!words.empty()) paths.push_back(words[0] + ".0");
  if (words.size() > 1) paths.push_back(words[0] + ".0." + words[1]);
  for (size_t i = 0; i < paths.size(); ++i) {
    for (const std::string& name : {std::string(), names[i % names.size()]}) {
      uint64_t number = 0;
      std::string value;
      json.ParameterExists(paths[i], name);
      json.GetUIntParameter(paths[i], name, number);
      json.GetStringParameter(paths[i], name, value);
      json.GetConfigObject(paths[i], name, true, true);
    }
  }
  return 0;
}
