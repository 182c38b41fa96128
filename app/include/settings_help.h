#pragma once

// The settings of the gateway process as its usage text lists them: every one is a command-line option
// and an environment variable (the option wins). The README's settings table describes each in full;
// a test holds the two lists to each other.

namespace oxel::app {

struct SettingHelp {
  const char* option;    // with the form of its value
  const char* variable;  // the environment variable
  const char* summary;
  bool secret = false;   // its value is never printed: an empty one ("--name=") is no value
};

inline constexpr SettingHelp kSettingsHelp[] = {
    {"--engine-server-key=PEM|FILE", "OXEL_ENGINE_SERVER_KEY", "trusted matching-engine key", true},
    {"--engine-plain-sessions=NAMES", "OXEL_ENGINE_PLAIN_SESSIONS", "engines allowed a plain session"},
    {"--config-key-phrase=TEXT", "OXEL_CONFIG_KEY_PHRASE", "key phrase of the configuration's secrets", true},
    {"--config-server-host=HOST", "OXEL_CONFIG_SERVER_HOST", "default configuration-server host"},
    {"--config-server-ca-file=PATH", "OXEL_CONFIG_SERVER_CA_FILE", "CA file trusted for the configuration server"},
    {"--slack-token-pass-phrase=TEXT", "OXEL_SLACK_TOKEN_PASS_PHRASE", "pass phrase of the Slack tokens", true},
    {"--tcp-write-queue-limit=BYTES", "OXEL_TCP_WRITE_QUEUE_LIMIT", "most bytes a link's write queue holds"},
};

}  // namespace oxel::app
