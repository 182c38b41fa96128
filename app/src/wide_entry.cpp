#include "wide_entry.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executable.h"
#include "oxel/platform/utf.h"
#include "oxel/transport/options.h"
#include "settings_help.h"

namespace {

constexpr char kOptionNameCharacters[] = "-_0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The setting of the usage text's table named `name`; null when there is none.
const oxel::app::SettingHelp* FindSetting(std::string_view name) {
  for (const oxel::app::SettingHelp& setting : oxel::app::kSettingsHelp) {
    const std::string_view option(setting.option);
    if (option.substr(0, option.find('=')) == name) return &setting;
  }
  return nullptr;
}

// Every "--name" argument of a run must be a setting of the usage text's table, with its value
// ("--name=value", or "--name value" with the value in the next argument, which is no option argument:
// transport::IsOptionArgument, so neither an option nor one of MT5's arguments or switches): a mistyped
// one would otherwise be ignored and the gateway run without it, and a forgotten value would take the
// next option, a secret perhaps, for its own. A secret setting given "=" and nothing has no value
// either: its secret may follow as an argument of its own, which no line may repeat. The line that
// refuses the first one that is not (naming the option, never its value); empty when all are. The
// frame's switches take options of their own.
std::string OptionRefusal(const std::vector<std::string>& arguments) {
  if (arguments.size() > 1 && oxel::core::GetFrameSwitch(arguments[1]) != oxel::core::FrameSwitch::kNone) return {};
  const std::string program =
      arguments.empty() ? "mt5_gateway" : std::filesystem::path(arguments[0]).filename().string();
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view argument(arguments[i]);
    if (argument.rfind("--", 0) != 0) continue;
    // Named up to its first character that no option name holds: never with a value after '=', nor
    // with the lines of key text given without its option.
    const std::string name(argument.substr(0, argument.find_first_not_of(kOptionNameCharacters, 2)));
    const oxel::app::SettingHelp* setting = oxel::transport::IsOptionArgument(argument) ? FindSetting(name) : nullptr;
    if (!setting) return program + ": unknown option '" + name + "' (" + program + " --help lists the options)";
    const size_t equals = argument.find('=');
    const bool lacks_value = equals == std::string_view::npos
                                 ? i + 1 == arguments.size() || oxel::transport::IsOptionArgument(arguments[i + 1])
                                 : setting->secret && argument.find_first_not_of(" \t", equals + 1) == std::string_view::npos;
    if (lacks_value) {
      return program + ": the option '" + name + "' needs a value (" + program + " --help lists the options)";
    }
    if (equals == std::string_view::npos) ++i;
  }
  return {};
}

}  // namespace

int WMain(int argc, char16_t** argv, oxel::core::ApplicationSeams seams) {
  const std::string service_name = "mt5_quorvane";
  const std::string display_name = "Quorvane MT5 Gateway";
  const std::string description = "MT5 Gateway for Quorvane's Sendrik";

  const size_t count = argc > 0 ? static_cast<size_t>(argc) : 0;
  std::vector<std::string> arguments;
  arguments.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (!argv || !argv[i]) return -1;
    arguments.push_back(oxel::platform::Utf16ToUtf8(std::u16string_view(argv[i])));
  }
  // The usual spellings of a help request ask for the usage text too: "--help" anywhere (an option
  // argument, never a value), "-h" first.
  if (arguments.size() > 1 &&
      (arguments[1] == "-h" || std::find(arguments.begin() + 1, arguments.end(), "--help") != arguments.end())) {
    arguments[1] = "/help";
  }
  if (const std::string refusal = OptionRefusal(arguments); !refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return kExitUsage;
  }

  oxel::core::Application application(std::make_unique<Executable>(argc, argv), service_name, display_name,
                                      description, std::move(seams));
  std::vector<char*> pointers;
  pointers.reserve(count + 1);
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  return application.Main(argc, pointers.data());
}
