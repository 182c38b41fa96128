/*
 * Runs the Slack logger and its configuration against a local HTTP sink instead of the real
 * service. The configuration tests feed JSON settings and encrypted tokens and check the resulting
 * values, the logged refusals and that the webhook never shows up in a log line. The logger tests
 * hand lines to a queue that a sender thread empties by posting, and stall the sink to hold that
 * thread inside a post while more lines gather. Since posting is asynchronous, a test has to wait
 * for the sink before it looks at what arrived, and before it destroys the logger, which drops
 * unsent lines.
 */
#include "oxel/core/slack_logger.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "oxel/core/base64.h"
#include "oxel/core/encryption.h"
#include "oxel/peers/http_sink.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::log {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Generous bounds on waits for things that happen within milliseconds when all is well.
constexpr milliseconds kWait = seconds(10);

// This is the failed check's source expression as it appears in the log, so it has to match that
// expression character for character. It breaks when the condition is reworded, even if the
// behaviour stays the same.
constexpr const char* kSeverityCheck =
    "checks failed ['static_cast<log::Severity>(min_severity_value) != log::Severity::kDebug && "
    "static_cast<log::Severity>(min_severity_value) != log::Severity::kInfo && "
    "static_cast<log::Severity>(min_severity_value) != log::Severity::kWarning && "
    "static_cast<log::Severity>(min_severity_value) != log::Severity::kError && "
    "static_cast<log::Severity>(min_severity_value) != log::Severity::kFatal']";

// Made-up test values. The salt has 16 characters, the length of the unencrypted part at the front
// of a token.
constexpr const char* kPassPhrase = "twenty-char-phrase-1";
constexpr const char* kSalt = "0123456789abcdef";

// Builds a token the way CreateFromEncryptedToken() takes it apart: the salt in plain characters,
// then the Base64 text of the encrypted message. The key comes from the pass phrase and that same
// salt.
std::string MakeToken(const std::string& json, const std::string& pass_phrase = kPassPhrase,
                      const std::string& salt = kSalt) {
  secure::Encryption encryption;
  EXPECT_TRUE(encryption.SetKey(pass_phrase, salt));
  // The 32 extra bytes leave room for what encryption adds to the text. Encrypt() takes the
  // capacity in length and puts the number of bytes used there, which is why only length bytes are
  // encoded.
  std::vector<uint8_t> message(json.size() + 32);
  size_t length = message.size();
  EXPECT_TRUE(encryption.Encrypt(json.data(), json.size(), message.data(), length));
  return salt + string::base64_encode(message.data(), length);
}

// The webhook's address lets whoever has it post to the channel, so it counts as a secret here.
// The whole captured text is searched, whatever the line is about.
void ExpectNoLineHolds(const testing::CapturingLoggerManager& capture, const std::string& secret) {
  for (const std::string& text : capture.Texts()) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------------
// Configuration

TEST(SlackLoggerConfiguration, ReadsTheSettingsAndRefusesWhatTheRulesRefuse) {
  // The expected values are given for refused settings too, because an invalid configuration still
  // answers its getters.
  struct Case {
    const char* json;
    bool valid;
    const char* header;
    const char* webhook;
    bool verbosity;
    Severity min_severity;
    const char* line;  // a line the construction must log, or null for none with "failed" in it
  };
  // The expected values also pin the order of reading: verbosity and minimum severity come before
  // the header, and the header before the webhook. Without a header the webhook thus stays empty
  // even though it was given. The value 4294967298 is 2^32 + 2; cut to 32 bits it would become 2,
  // a valid severity, so the check must not be made on a shortened number.
  const Case cases[] = {
      {R"({"MessageHeader":"gw","Webhook":"https://h/x"})", true, "gw", "https://h/x", true, Severity::kWarning,
       nullptr},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","Verbosity":0})", true, "gw", "https://h/x", false,
       Severity::kWarning, nullptr},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","Verbosity":7})", true, "gw", "https://h/x", true,
       Severity::kWarning, nullptr},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":0})", true, "gw", "https://h/x", true,
       Severity::kFatal, nullptr},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":1})", true, "gw", "https://h/x", true,
       Severity::kError, nullptr},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":3})", true, "gw", "https://h/x", true,
       Severity::kInfo, nullptr},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":5})", true, "gw", "https://h/x", true,
       Severity::kDebug, nullptr},
      // 4 names no severity, nor does anything above 5; a huge number must not wrap onto one.
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":4})", false, "", "", true, Severity::kWarning,
       kSeverityCheck},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":6})", false, "", "", true, Severity::kWarning,
       kSeverityCheck},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":4294967298})", false, "", "", true,
       Severity::kWarning, kSeverityCheck},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":-1})", false, "", "", true, Severity::kWarning,
       "GetUIntParameter() failed [MinSeverity]"},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","MinSeverity":"2"})", false, "", "", true,
       Severity::kWarning, "GetUIntParameter() failed [MinSeverity]"},
      {R"({"MessageHeader":"gw","Webhook":"https://h/x","Verbosity":true})", false, "", "", true, Severity::kWarning,
       "GetUIntParameter() failed [Verbosity]"},
      {R"({"Webhook":"https://h/x"})", false, "", "", true, Severity::kWarning,
       "GetStringParameter() failed [MessageHeader]"},
      {R"({"MessageHeader":"","Webhook":"https://h/x"})", false, "", "", true, Severity::kWarning,
       "GetStringParameter() failed [MessageHeader]"},
      {R"({"MessageHeader":5,"Webhook":"https://h/x"})", false, "", "", true, Severity::kWarning,
       "GetStringParameter() failed [MessageHeader]"},
      {R"({"MessageHeader":"gw","Webhook":""})", false, "gw", "", true, Severity::kWarning,
       "GetStringParameter() failed [Webhook]"},
      {R"({"MessageHeader":"gw"})", false, "gw", "", true, Severity::kWarning,
       "GetStringParameter() failed [Webhook]"},
      // Keys are case-sensitive.
      {R"({"MessageHeader":"gw","webhook":"https://h/x"})", false, "gw", "", true, Severity::kWarning,
       "GetStringParameter() failed [Webhook]"},
      // Settings read before the failing step keep their values.
      {R"({"Verbosity":0,"MinSeverity":3,"MessageHeader":"gw","Webhook":""})", false, "gw", "", false,
       Severity::kInfo, "GetStringParameter() failed [Webhook]"},
      {"{", false, "", "", true, Severity::kWarning, "checks failed ['!json_parser.IsValid()']"},
      {"", false, "", "", true, Severity::kWarning, "checks failed ['!json_parser.IsValid()']"},
      {"[1]", false, "", "", true, Severity::kWarning, "checks failed ['!document_.IsObject()']"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so a line logged by an earlier one can't satisfy the check.
    testing::ScopedLogCapture capture;
    const SlackLoggerConfiguration configuration(c.json);
    EXPECT_EQ(configuration.IsValid(), c.valid) << c.json;
    EXPECT_EQ(configuration.GetMessageHeader(), c.header) << c.json;
    EXPECT_EQ(configuration.GetWebhook(), c.webhook) << c.json;
    EXPECT_EQ(configuration.GetVerbosity(), c.verbosity) << c.json;
    EXPECT_EQ(configuration.GetMinSeverity(), c.min_severity) << c.json;
    if (c.line) {
      EXPECT_TRUE(capture->Contains(c.line)) << c.json;
    } else {
      // Valid settings must not log a failure, also not for the optional values that are left out.
      EXPECT_EQ(capture->Count("failed"), 0u) << c.json;
    }
    // Holds for refused settings as well: the messages name the parameter but not its value.
    ExpectNoLineHolds(*capture, "https://h/x");
  }
}

// These defaults are also what a refused configuration reports for the settings it never got to
// read.
TEST(SlackLoggerConfiguration, DefaultIsInvalidWithVerbosityOnAndWarnings) {
  const SlackLoggerConfiguration configuration;
  EXPECT_FALSE(configuration.IsValid());
  EXPECT_EQ(configuration.GetMessageHeader(), "");
  EXPECT_EQ(configuration.GetWebhook(), "");
  EXPECT_TRUE(configuration.GetVerbosity());
  EXPECT_EQ(configuration.GetMinSeverity(), Severity::kWarning);
}

TEST(SlackLoggerConfiguration, ATokenDecryptsToTheConfigurationItWasMadeFrom) {
  testing::ScopedLogCapture capture;
  const std::string webhook = "https://hooks.example.invalid/services/T0/B0/secret";
  const std::string token =
      MakeToken(R"({"MessageHeader":"gateway 7","Webhook":")" + webhook + R"(","Verbosity":0,"MinSeverity":1})");
  const auto configuration = SlackLoggerConfiguration::CreateFromEncryptedToken(token, kPassPhrase);
  EXPECT_TRUE(configuration.IsValid());
  EXPECT_EQ(configuration.GetMessageHeader(), "gateway 7");
  EXPECT_EQ(configuration.GetWebhook(), webhook);
  EXPECT_FALSE(configuration.GetVerbosity());
  EXPECT_EQ(configuration.GetMinSeverity(), Severity::kError);
  // A token that works leaves no log line at all, so neither its content nor the pass phrase can
  // show up there.
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(SlackLoggerConfiguration, AWrongPassPhraseGivesAnInvalidConfiguration) {
  testing::ScopedLogCapture capture;
  const std::string webhook = "https://hooks.example.invalid/services/T0/B0/secret";
  const std::string token = MakeToken(R"({"MessageHeader":"gateway","Webhook":")" + webhook + R"("})");
  // This pass phrase has as many characters as the right one, so its length can't be the reason
  // for the refusal.
  const auto configuration = SlackLoggerConfiguration::CreateFromEncryptedToken(token, "another-phrase-of-20");
  EXPECT_FALSE(configuration.IsValid());
  EXPECT_EQ(configuration.GetWebhook(), "");
  // The test fixes the outcome and not the line that is logged, as long as the webhook isn't in
  // it.
  ExpectNoLineHolds(*capture, webhook);
}

TEST(SlackLoggerConfiguration, RefusesShortTokensAndAnEmptyPassPhraseBeforeDecoding) {
  struct Case {
    std::string token;
    const char* pass_phrase;
    const char* line;
  };
  // The second token is exactly as long as the salt, so nothing is left to decrypt; at least 17
  // characters are needed. The third token is a good one, which leaves the empty pass phrase as
  // the only reason to refuse it.
  const Case cases[] = {
      {"", kPassPhrase, "checks failed ['encrypted_token.size() <= secure::Encryption::kSaltSize']"},
      {"0123456789abcdef", kPassPhrase, "checks failed ['encrypted_token.size() <= secure::Encryption::kSaltSize']"},
      {MakeToken(R"({"MessageHeader":"gw","Webhook":"https://h/x"})"), "", "checks failed ['password.empty()']"},
  };
  for (const Case& c : cases) {
    testing::ScopedLogCapture capture;
    const auto configuration = SlackLoggerConfiguration::CreateFromEncryptedToken(c.token, c.pass_phrase);
    EXPECT_FALSE(configuration.IsValid()) << c.token;
    EXPECT_EQ(configuration.GetMessageHeader(), "") << c.token;
    EXPECT_TRUE(configuration.GetVerbosity()) << c.token;
    EXPECT_EQ(configuration.GetMinSeverity(), Severity::kWarning) << c.token;
    // Nothing was decoded or decrypted: the check is the one line.
    EXPECT_EQ(capture->Texts().size(), 1u) << c.token;
    EXPECT_TRUE(capture->Contains(c.line)) << c.token;
  }
}

TEST(SlackLoggerConfiguration, RefusesATokenThatDecryptsToNothing) {
  // The bytes after the first three are zero. The values don't matter, because no cipher text
  // follows the IV.
  const uint8_t iv_only[secure::Encryption::kIvSize] = {1, 2, 3};
  const std::string tokens[] = {
      std::string(kSalt) + string::base64_encode(iv_only, sizeof(iv_only)),  // an empty cipher text
      std::string(kSalt) + "not base64!",
      std::string(kSalt) + "QUJD",  // three bytes: shorter than an IV
  };
  // The three tokens fail at different steps, yet all must end at the same check for a missing
  // text and give an invalid configuration.
  for (const std::string& token : tokens) {
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(SlackLoggerConfiguration::CreateFromEncryptedToken(token, kPassPhrase).IsValid()) << token;
    EXPECT_TRUE(capture->Contains("checks failed ['!text || !text_length']")) << token;
  }
}

// ---------------------------------------------------------------------------------------------------
// Logger

void Log(SlackLogger& logger, Severity severity, const char* text, bool verbose = false) {
  // Taking the length of a null pointer is undefined, so a null text goes in with length 0. One of
  // the filter cases relies on this.
  logger.LogMessage(LogContext{}, severity, verbose, nullptr, nullptr, nullptr, nullptr, text,
                    text ? std::char_traits<char>::length(text) : 0, true);
}

// The three strings of a posted body after the JSON escapes are undone.
struct Message {
  std::string pretext;
  std::string text;
  std::string color;
};

// Parses a posted body as strict JSON (valid UTF-8 included) with exactly the three members.
::testing::AssertionResult DecodeBody(const std::string& body, Message& message) {
  rapidjson::Document document;
  // Without this flag RapidJSON lets malformed UTF-8 in strings pass, and a body with broken bytes
  // would count as good.
  document.Parse<rapidjson::kParseValidateEncodingFlag>(body.data(), body.size());
  if (document.HasParseError()) {
    return ::testing::AssertionFailure() << rapidjson::GetParseError_En(document.GetParseError()) << " at "
                                         << document.GetErrorOffset() << " in " << body;
  }
  // Exactly three members, together with the three lookups below, leaves no room for an extra or a
  // repeated one. That is how text breaking out of its string would be noticed.
  if (!document.IsObject() || document.MemberCount() != 3) return ::testing::AssertionFailure() << body;
  const char* names[] = {"pretext", "text", "color"};
  std::string* fields[] = {&message.pretext, &message.text, &message.color};
  for (int i = 0; i < 3; ++i) {
    const auto member = document.FindMember(names[i]);
    if (member == document.MemberEnd() || !member->value.IsString()) {
      return ::testing::AssertionFailure() << "no string " << names[i] << " in " << body;
    }
    // Copies by length, so a zero character inside the value would not cut it short.
    fields[i]->assign(member->value.GetString(), member->value.GetStringLength());
  }
  return ::testing::AssertionSuccess();
}

// Returns the decoded texts in the order the sink lists its requests, which lets a test compare
// content, order and number in one step. A body that can't be decoded fails the test and adds an
// empty text.
std::vector<std::string> PostedTexts(const peers::HttpSink& sink) {
  std::vector<std::string> texts;
  for (const auto& request : sink.Requests()) {
    Message message;
    EXPECT_TRUE(DecodeBody(request.body, message));
    texts.push_back(message.text);
  }
  return texts;
}

TEST(SlackLogger, PostsEachLineAsAJsonMessageToTheWebhook) {
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  {
    // The logger lives in an inner scope and the wait sits inside it: destroying the logger
    // earlier could drop the line before it was posted.
    SlackLogger logger(true, Severity::kWarning, "gateway-1", sink.Url("/services/T0/B0/secret"));
    Log(logger, Severity::kError, "a \"quoted\" back\\slash");
    ASSERT_TRUE(sink.WaitForRequests(1, kWait));
  }
  const auto requests = sink.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/services/T0/B0/secret");
  EXPECT_EQ(requests[0].Header("Content-Type").value_or(""), "application/json");
  // Compares the body byte for byte, spaces included. Each quote in the text gains a backslash and
  // the single backslash is doubled.
  EXPECT_EQ(requests[0].body,
            "{ \"pretext\": \"gateway-1\", \"text\":\"a \\\"quoted\\\" back\\\\slash\", \"color\": \"#142954\"}");
  Message message;
  ASSERT_TRUE(DecodeBody(requests[0].body, message));
  EXPECT_EQ(message.color, "#142954");
}

TEST(SlackLogger, BodyDecodesToTheOriginalTextsWhateverTheyHold) {
  // The cases cover what a JSON string has to escape, what it may carry as it is, and bytes that
  // are not valid UTF-8.
  struct Case {
    const char* header;
    const char* text;
    const char* decoded_text;  // what the text decodes to, when not the text itself
  };
  // As long as a formatted line may be, in characters that each take six in the body.
  const std::string longest(kMaxLineLength, '\x01');
  const Case cases[] = {
      {"plain", "plain text", nullptr},
      {"longest line", longest.c_str(), nullptr},
      {"header \"in quotes\" \\ with a backslash", "text \"in quotes\" and \\\\ two backslashes\\", nullptr},
      {"line\nfeed", "first line\nsecond line\r\n", nullptr},
      {"tab\theader", "col1\tcol2\t", nullptr},
      {"controls \x01\x1f", "\x01\x02\x07\x08\x0b\x0c\x1b\x1f\x7f end", nullptr},
      {"UTF-8 € £ 日本", "Kurs € — 日本語 😀 ünïcödé", nullptr},
      {"json-ish {\"a\":1}", "}\", \"color\": \"red\"}{", nullptr},
      {"bad bytes", "bad \xff\xfe byte \xe2\x82", "bad \xef\xbf\xbd\xef\xbf\xbd byte \xef\xbf\xbd"},
  };
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  // One sink serves all cases and its requests add up, so the wait is for the running total and
  // not for 1.
  size_t posted = 0;
  for (const Case& c : cases) {
    {
      SlackLogger logger(true, Severity::kDebug, c.header, sink.Url("/hook"));
      Log(logger, Severity::kError, c.text);
      ASSERT_TRUE(sink.WaitForRequests(++posted, kWait)) << c.text;
    }
    Message message;
    // One line is posted per case and the wait is over, so the last request belongs to this case.
    ASSERT_TRUE(DecodeBody(sink.Requests().back().body, message)) << c.text;
    EXPECT_EQ(message.pretext, c.header);
    EXPECT_EQ(message.text, c.decoded_text ? c.decoded_text : c.text);
    EXPECT_EQ(message.color, "#142954");
  }
}

TEST(SlackLogger, PostsOnlyLinesThatPassVerbosityAndTheMinimumSeverity) {
  // The posted flag says whether the line should get through; it is used to build the expected
  // list and is not passed to the logger.
  struct Line {
    Severity severity;
    bool verbose;
    const char* text;
    bool posted;
  };
  struct Case {
    bool verbosity;
    Severity min_severity;
    std::vector<Line> lines;
  };
  // A line passes if its severity is at least as grave as the minimum and, when it is verbose,
  // verbosity is on. With verbosity off, a verbose error is dropped although its severity would
  // do. A null text is dropped too, whatever its severity.
  const Case cases[] = {
      {true,
       Severity::kWarning,
       {{Severity::kInfo, false, "info", false},
        {Severity::kError, false, "error", true},
        {Severity::kWarning, true, "verbose warning", true},
        {Severity::kDebug, false, "debug", false},
        {Severity::kError, false, nullptr, false}}},
      {false,
       Severity::kWarning,
       {{Severity::kError, true, "verbose error", false}, {Severity::kError, false, "plain error", true}}},
      {true, Severity::kDebug, {{Severity::kDebug, false, "debug", true}, {Severity::kInfo, true, "info", true}}},
      {true, Severity::kFatal, {{Severity::kError, false, "error", false}, {Severity::kFatal, false, "fatal", true}}},
  };
  for (const Case& c : cases) {
    peers::HttpSink sink;
    ASSERT_TRUE(sink.IsListening());
    std::vector<std::string> expected;
    // Declared after the sink, so the logger and its thread are gone before the sink they post to.
    SlackLogger logger(c.verbosity, c.min_severity, "filter", sink.Url("/hook"));
    for (const Line& line : c.lines) {
      Log(logger, line.severity, line.text, line.verbose);
      if (line.posted) expected.push_back(line.text);
    }
    // Posting keeps the queue's order: once the last line is in, every earlier one that passed is too.
    Log(logger, Severity::kFatal, "marker");
    // The marker is fatal and not verbose, so it passes each of the filters above. Comparing the
    // full list then shows both lost lines and lines that should have been held back.
    expected.push_back("marker");
    ASSERT_TRUE(sink.WaitForRequests(expected.size(), kWait));
    EXPECT_EQ(PostedTexts(sink), expected) << "min severity " << static_cast<int>(c.min_severity);
  }
}

TEST(SlackLogger, PostsLinesQueuedTogetherOneByOneInOrder) {
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  SlackLogger logger(true, Severity::kWarning, "order", sink.Url("/hook"));
  // While the first post waits for its answer, the others queue up behind it.
  sink.SetStalled(true);
  Log(logger, Severity::kError, "first");
  // Waiting for the first request makes sure that the sender has taken that line before the others
  // are queued.
  ASSERT_TRUE(sink.WaitForRequests(1, kWait));
  std::vector<std::string> expected = {"first"};
  for (int i = 0; i < 20; ++i) {
    expected.push_back("line " + std::to_string(i));
    Log(logger, Severity::kError, expected.back().c_str());
  }
  // Once answers flow again, the sender has 20 lines waiting. They must arrive as 20 separate
  // requests, not joined into one.
  sink.SetStalled(false);
  ASSERT_TRUE(sink.WaitForRequests(expected.size(), kWait));
  EXPECT_EQ(PostedTexts(sink), expected);
}

TEST(SlackLogger, StoppingAbandonsAStalledPostAndDropsTheQueuedLines) {
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  sink.SetStalled(true);
  // Held by pointer so that the destruction can be started and timed at a chosen moment.
  auto logger = std::make_unique<SlackLogger>(true, Severity::kWarning, "stop", sink.Url("/hook"));
  Log(*logger, Severity::kError, "first");
  ASSERT_TRUE(sink.WaitForRequests(1, kWait));
  // The sender is busy with the stalled post, so these five lines are still in the queue when the
  // logger is destroyed.
  for (int i = 0; i < 5; ++i) Log(*logger, Severity::kError, "queued");

  const auto start = std::chrono::steady_clock::now();
  logger.reset();
  // Far below the post's own time-out of 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(3));
  // The connection was closed from the logger's side, since the sink never answered.
  EXPECT_TRUE(sink.WaitForClosedConnections(1, kWait));
  // Still the one request from before: the five queued lines were dropped and not posted on the
  // way out.
  EXPECT_EQ(sink.RequestCount(), 1u);
}

TEST(SlackLogger, GivesUpAStalledPostAfterTheTimeOutAndPostsTheNextLine) {
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  SlackLoggerLimits limits;
  // Short enough to let the test run out the time-out in full.
  limits.total_timeout = milliseconds(300);
  SlackLogger logger(true, Severity::kWarning, "timeout", sink.Url("/hook"), limits);
  sink.SetStalled(true);
  Log(logger, Severity::kError, "unanswered");
  ASSERT_TRUE(sink.WaitForRequests(1, kWait));
  // The client hangs up on the unanswered request.
  ASSERT_TRUE(sink.WaitForClosedConnections(1, kWait));
  // The stall ends only after the client has hung up. Lifting it earlier could answer the first
  // request and the time-out would never be reached.
  sink.SetStalled(false);
  Log(logger, Severity::kError, "next");
  ASSERT_TRUE(sink.WaitForRequests(2, kWait));
  // The unanswered line appears once: it is given up and not posted again.
  EXPECT_EQ(PostedTexts(sink), (std::vector<std::string>{"unanswered", "next"}));
}

TEST(SlackLogger, AFullQueueDropsTheOldestLinesAndTheSenderReportsHowMany) {
  testing::ScopedLogCapture capture;
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  const std::string webhook = sink.Url("/services/T0/B0/secret");
  SlackLoggerLimits limits;
  // The line being posted doesn't take up a place. With "first" in flight, l1 to l3 fill the
  // queue, l4 pushes out l1 and l5 pushes out l2, which makes 2 dropped lines and 4 requests in
  // all.
  limits.max_queued_lines = 3;
  {
    SlackLogger logger(true, Severity::kWarning, "full", webhook, limits);
    sink.SetStalled(true);
    Log(logger, Severity::kError, "first");
    // Without this wait "first" might still be in the queue and would be among the lines pushed
    // out.
    ASSERT_TRUE(sink.WaitForRequests(1, kWait));
    for (const char* text : {"l1", "l2", "l3", "l4", "l5"}) Log(logger, Severity::kError, text);
    sink.SetStalled(false);
    ASSERT_TRUE(sink.WaitForRequests(4, kWait));
    EXPECT_EQ(PostedTexts(sink), (std::vector<std::string>{"first", "l3", "l4", "l5"}));
  }
  // Reported once, before the batch that followed the loss was posted.
  EXPECT_EQ(capture->Count("[WARNING in "), 1u);
  // The message gives the number of lost lines. The logger has been destroyed by now, so its
  // sender can't add another report while the lines are counted.
  EXPECT_EQ(capture->Count("Slack logger dropped 2 lines: the queue of unsent lines was full"), 1u);
  ExpectNoLineHolds(*capture, webhook);
}

TEST(SlackLogger, WithoutAHeaderOrAWebhookDropsEveryLine) {
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  // One logger lacks the header and the other the webhook; either gap is enough to make it drop
  // what it is given.
  const std::pair<const char*, std::string> settings[] = {{"", sink.Url("/hook")}, {"header", ""}};
  for (const auto& [header, webhook] : settings) {
    SlackLogger logger(true, Severity::kDebug, header, webhook);
    // Fatal lines at the lowest threshold, so the filters can't be what holds them back. The
    // default limits are in force.
    for (int i = 0; i < 10000; ++i) Log(logger, Severity::kFatal, "dropped");
  }
  EXPECT_EQ(sink.RequestCount(), 0u);
}

// Where and whether a SelfReleasingManager was destroyed.
struct Destruction {
  // Guards thread, which the destroying thread writes and the test reads. The default value of
  // thread means that nothing has been destroyed yet.
  std::mutex mutex;
  std::condition_variable done;
  std::thread::id thread;
};

// A logger manager that owns a Slack logger and, on the first warning line, uninstalls itself: the
// logging thread then holds its last owner.
class SelfReleasingManager final : public ILoggerManager, public std::enable_shared_from_this<SelfReleasingManager> {
 public:
  SelfReleasingManager(std::shared_ptr<SlackLogger> logger, std::shared_ptr<Destruction> destruction)
      : logger_(std::move(logger)), destruction_(std::move(destruction)) {}
  ~SelfReleasingManager() override {
    // The logger goes first, and only then is the test woken. A logger whose destructor waited for
    // its own thread would hang here, and the test would run into its time limit.
    logger_.reset();
    std::lock_guard lock(destruction_->mutex);
    destruction_->thread = std::this_thread::get_id();
    // Notified with the mutex held, so the waiting test sees thread already set when it wakes.
    destruction_->done.notify_all();
  }
  // Needs the object to be owned by a shared_ptr already, or shared_from_this() throws. The
  // manager it replaces is kept for putting back later.
  void Install() { previous_ = SetLoggerManager(shared_from_this()); }

  // Takes no further loggers. The functions without a body are there because the interface asks
  // for them; nothing sent to them is kept.
  bool AddLogger(std::shared_ptr<LoggerBase>) override { return false; }
  void SetVerbosity(bool) override {}
  void LogV(const LogContext&, bool, const void*, Severity, const char*, va_list) override {}
  void LogWithPrefixV(const LogContext&, bool, const char*, int32_t, int32_t, const char*, int32_t, const char*,
                      const void*, Severity, const char*, va_list) override {
    // The exchange lets only the first call put the previous manager back. Later calls, also from
    // other threads, find the flag set and do nothing.
    if (!released_.exchange(true)) SetLoggerManager(previous_);
  }

 private:
  // Shared ownership that becomes sole ownership once the test has moved its pointer in, so
  // destroying the manager destroys the logger.
  std::shared_ptr<SlackLogger> logger_;
  std::shared_ptr<Destruction> destruction_;
  std::shared_ptr<ILoggerManager> previous_;
  std::atomic<bool> released_{false};
};

TEST(SlackLogger, ALoggerReleasedOnItsOwnSenderThreadLetsGoOfIt) {
  peers::HttpSink sink;
  ASSERT_TRUE(sink.IsListening());
  SlackLoggerLimits limits;
  // With room for one line, the second line queued behind the stalled post pushes out the first.
  // That loss gives the sender a reason to log a warning, which is what sets off the release.
  limits.max_queued_lines = 1;
  auto logger = std::make_shared<SlackLogger>(true, Severity::kWarning, "self", sink.Url("/hook"), limits);
  // Owns nothing. It may be used only until the stall is lifted, since from then on the logger can
  // be destroyed at any time.
  SlackLogger* const raw = logger.get();
  // Shared with the manager, so the record outlives it and can still be read after the
  // destruction.
  auto destruction = std::make_shared<Destruction>();
  // The installed manager becomes the only owner of the logger.
  std::make_shared<SelfReleasingManager>(std::move(logger), destruction)->Install();

  sink.SetStalled(true);
  Log(*raw, Severity::kError, "first");
  // The sender must be inside the first post before the next two lines come, or the queue would
  // not overflow as planned.
  ASSERT_TRUE(sink.WaitForRequests(1, kWait));
  Log(*raw, Severity::kError, "dropped");
  Log(*raw, Severity::kError, "kept");
  // The sender reports the loss through the manager, which lets go of itself during that call.
  sink.SetStalled(false);

  std::unique_lock lock(destruction->mutex);
  // The condition is tested before the first wait, so a destruction that finished earlier is not
  // missed.
  ASSERT_TRUE(destruction->done.wait_for(lock, kWait, [&] { return destruction->thread != std::thread::id(); }));
  // The manager, and with it the logger, was destroyed on a thread other than the test's, so the
  // release did come from the logging side.
  EXPECT_NE(destruction->thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace oxel::log
