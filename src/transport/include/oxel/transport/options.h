#pragma once

// The command-line options of deployment settings, read the same way everywhere.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oxel::transport {

// The value of the last occurrence of `option` in `args`, written "--option=value" or "--option value";
// nullopt when it does not occur. An occurrence that ends the arguments without its value gives none
// and sets `*missing_value` (when given).
std::optional<std::string> FindOptionValue(const std::vector<std::string>& args, std::string_view option,
                                           bool* missing_value = nullptr);

}  // namespace oxel::transport
