// Text that reaches the gateway from MT5 and from its configuration: UTF-16 from the MT5 API, narrow
// text read as UTF-8, and API-data locations. Checks that no conversion drops or invents characters:
// a valid UTF-8 text survives the round trip byte for byte, and every conversion of a non-empty text
// is non-empty. Input: arbitrary bytes, also read as UTF-16 code units.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "oxel/mt5_common/convert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxel::fuzzing::InstallFormattingLoggerManager();
  using oxel::mt5::Convert;

  const std::string narrow(reinterpret_cast<const char*>(data), size);
  const std::string text = narrow.substr(0, narrow.find('\0'));
  const std::u16string wide = Convert::ToUnicodeString(text.c_str());
  if (!text.empty() && wide.empty()) __builtin_trap();
  const std::string back = Convert::FromUnicodeString(wide);
  // A text without U+FFFD in its UTF-16 form was valid UTF-8 and comes back unchanged.
  if (wide.find(u'\uFFFD') == std::u16string::npos && back != text) __builtin_trap();

  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  const std::u16string zero_terminated = units.substr(0, units.find(u'\0'));
  const std::string converted = Convert::FromUnicodeString(zero_terminated.c_str());
  if (!zero_terminated.empty() && converted.empty()) __builtin_trap();

  const auto location = Convert::ToApiDataLocation(narrow);
  if (location && (location->app_id < 1 || location->app_id > 4095 || location->index < 1 || location->index > 15)) {
    __builtin_trap();
  }
  return 0;
}
