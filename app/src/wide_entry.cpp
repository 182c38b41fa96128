#include "wide_entry.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executable.h"
#include "oxel/platform/utf.h"

int WMain(int argc, char16_t** argv, oxel::core::ApplicationSeams seams) {
  const std::string service_name = "mt5_quorvane";
  const std::string display_name = "Quorvane MT5 Gateway";
  const std::string description = "MT5 Gateway for Quorvane's Sendrik";

  oxel::core::Application application(std::make_unique<Executable>(argc, argv), service_name, display_name,
                                      description, std::move(seams));

  const size_t count = argc > 0 ? static_cast<size_t>(argc) : 0;
  std::vector<std::string> arguments;
  arguments.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!argv || !argv[i]) return -1;
    arguments.push_back(oxel::platform::Utf16ToUtf8(std::u16string_view(argv[i])));
  }
  // The usual spellings of a help request ask for the usage text too.
  if (arguments.size() > 1 && (arguments[1] == "--help" || arguments[1] == "-h")) arguments[1] = "/help";
  std::vector<char*> pointers;
  pointers.reserve(count + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  return application.Main(argc, pointers.data());
}
