/*
 * Builds a Slack logger's settings from JSON, given either as plain text or inside an encrypted
 * token. CreateFromEncryptedToken splits the token into salt and payload, decrypts the payload and
 * hands the text to the constructor, so both routes pass the same checks. The constructor sets
 * valid_ last; an object that failed a check on the way may hold some of its fields but not that
 * flag.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "oxel/core/base64.h"
#include "oxel/core/encryption.h"
#include "oxel/core/json.h"
#include "oxel/core/logger.h"
#include "oxel/core/slack_logger.h"

namespace oxel::log {
namespace {

const std::string kRoot;
const std::string kMessageHeaderKey = "MessageHeader";
const std::string kWebhookKey = "Webhook";
const std::string kVerbosityKey = "Verbosity";
const std::string kMinSeverityKey = "MinSeverity";

}  // namespace

SlackLoggerConfiguration::SlackLoggerConfiguration(std::string json) : json_(std::move(json)) {
  // Reads the member, because the parameter has been moved from and no longer holds the text.
  const core::Json json_parser(json_);
  if (OXEL_CHECK_FAILED(!json_parser.IsValid())) return;

  // The key is optional: without it verbosity_ keeps its initial value, but a value that cannot be
  // read as an unsigned number rejects the whole configuration.
  if (json_parser.ParameterExists(kRoot, kVerbosityKey)) {
    uint64_t verbosity_value = 0;
    if (!json_parser.GetUIntParameter(kRoot, kVerbosityKey, verbosity_value)) {
      OXEL_LOG_ERROR("GetUIntParameter() failed [%s]", kVerbosityKey.c_str());
      return;
    }
    verbosity_ = verbosity_value != 0;
  }

  if (json_parser.ParameterExists(kRoot, kMinSeverityKey)) {
    uint64_t raw_value = 0;
    if (!json_parser.GetUIntParameter(kRoot, kMinSeverityKey, raw_value)) {
      OXEL_LOG_ERROR("GetUIntParameter() failed [%s]", kMinSeverityKey.c_str());
      return;
    }
    // The enumeration is 32 bits wide: a larger number must not wrap onto a severity (2^32 + 2 would
    // read as kWarning), so it is turned into one that names none.
    const int64_t min_severity_value =
        raw_value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ? -1 : static_cast<int64_t>(raw_value);
    // A number that fits 32 bits may still name no severity, so it is compared with each accepted
    // one.
    if (OXEL_CHECK_FAILED(static_cast<log::Severity>(min_severity_value) != log::Severity::kDebug && static_cast<log::Severity>(min_severity_value) != log::Severity::kInfo && static_cast<log::Severity>(min_severity_value) != log::Severity::kWarning && static_cast<log::Severity>(min_severity_value) != log::Severity::kError && static_cast<log::Severity>(min_severity_value) != log::Severity::kFatal)) {
      return;
    }
    min_severity_ = static_cast<Severity>(min_severity_value);
  }

  if (!json_parser.GetStringParameter(kRoot, kMessageHeaderKey, message_header_) || message_header_.empty()) {
    OXEL_LOG_ERROR("GetStringParameter() failed [%s]", kMessageHeaderKey.c_str());
    return;
  }
  if (!json_parser.GetStringParameter(kRoot, kWebhookKey, webhook_) || webhook_.empty()) {
    OXEL_LOG_ERROR("GetStringParameter() failed [%s]", kWebhookKey.c_str());
    return;
  }
  valid_ = true;
}

SlackLoggerConfiguration SlackLoggerConfiguration::CreateFromEncryptedToken(std::string_view encrypted_token,
                                                                            std::string_view password) {
  // A token exactly as long as the salt is refused too, since it leaves no payload.
  if (OXEL_CHECK_FAILED(encrypted_token.size() <= secure::Encryption::kSaltSize)) return {};
  if (OXEL_CHECK_FAILED(password.empty())) return {};

  // The salt is used as it stands in the token; only the rest is base64. With 24 unpadded
  // characters after the salt, payload receives 18 bytes.
  const std::string_view salt = encrypted_token.substr(0, secure::Encryption::kSaltSize);
  std::vector<uint8_t> payload;
  // A payload that is no base64 decodes to nothing, which the decryption below refuses.
  string::base64_decode(encrypted_token.substr(secure::Encryption::kSaltSize), payload);

  secure::Encryption encryption;
  std::unique_ptr<uint8_t[]> text;
  size_t text_length = 0;
  if (encryption.SetKey(password, salt)) text = encryption.Decrypt(payload.data(), payload.size(), text_length);
  if (OXEL_CHECK_FAILED(!text || !text_length)) return {};

  // The explicit length means the decrypted text needs no terminator.
  return SlackLoggerConfiguration(std::string(reinterpret_cast<const char*>(text.get()), text_length));
}

}  // namespace oxel::log
