#pragma once

#include <string>

namespace oxel::testing {

// A Slack token as the monitoring tools write it: 16 salt characters, then base64 of the IV and the
// cipher text of the JSON settings `json` under `pass_phrase`. Empty when the encryption fails.
std::string MakeSlackToken(const std::string& json, const std::string& pass_phrase);

}  // namespace oxel::testing
