#include <string>
#include <vector>

#include "oxel/platform/utf.h"
#include "wide_entry.h"

// The arguments arrive as UTF-8 and go on as the wide arguments of the gateway's entry.
int main(int argc, char** argv) {
  const size_t count = argc > 0 ? static_cast<size_t>(argc) : 0;
  std::vector<std::u16string> arguments;
  arguments.reserve(count);
  for (size_t i = 0; i < count; ++i) arguments.push_back(argv[i] ? oxel::platform::Utf8ToUtf16(argv[i]) : u"");
  std::vector<char16_t*> pointers;
  pointers.reserve(count + 1);
  for (size_t i = 0; i < count; ++i) pointers.push_back(argv[i] ? arguments[i].data() : nullptr);
  pointers.push_back(nullptr);
  return WMain(argc, pointers.data());
}
