/*
 * Builds an encrypted settings token with a fixed salt, which goes into the key and also stands in
 * clear before the base64 text.
 */
#include "oxel/support/slack_token.h"

#include <cstdint>
#include <vector>

#include "oxel/core/base64.h"
#include "oxel/core/encryption.h"

namespace oxel::testing {

std::string MakeSlackToken(const std::string& json, const std::string& pass_phrase) {
  const std::string salt = "0123456789abcdef";
  secure::Encryption encryption;
  if (!encryption.SetKey(pass_phrase, salt)) return {};
  // The message is longer than the JSON text, as it also carries the IV, hence the 32 extra bytes.
  std::vector<uint8_t> message(json.size() + 32);
  size_t length = message.size();
  if (!encryption.Encrypt(json.data(), json.size(), message.data(), length)) return {};
  return salt + string::base64_encode(message.data(), length);
}

}  // namespace oxel::testing
