/*
 * Drives DataCollectorConfiguration through its JSON file: a test writes text, loads a model from
 * it, changes the endpoint list, then checks the list, the file and the captured log lines. The
 * model shares the fixture's file operations, so a test can make saves fail after a load. Setting
 * or removing one endpoint saves at once, so a second model loaded from the same path shows what
 * was stored. A stored password is encrypted under the resolved address followed by the decimal
 * target id, so the fake resolver must be filled before a host name is looked up.
 */
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fake_file_operations.h"
#include "oxel/config_store/configuration_file.h"
#include "oxel/config_store/data_collector_configuration.h"
#include "oxel/config_store/local_configuration.h"
#include "oxel/core/base64.h"
#include "oxel/core/encryption.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/fake_name_resolver.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/ip_address.h"

namespace oxel::ecn {
namespace {

using sockets::IpAddress;
using sockets::IpEndpoint;
using sockets::IpFamily;

// The real file system, with writes that can be made to fail.
class FailableFileOperations final : public testing::ForwardingFileOperations {
 public:
  std::unique_ptr<configuration::IWritableFile> OpenForWriting(const std::string& path, bool exclusive,
                                                                uint32_t permissions) override {
    // Returning null skips the base call, so the target is not opened for writing and keeps its
    // old content.
    return fail_writes ? nullptr : ForwardingFileOperations::OpenForWriting(path, exclusive, permissions);
  }

  // The model holds the same object as the fixture, so flipping this affects the next save of a
  // model that is already loaded.
  std::atomic<bool> fail_writes{false};
};

// A stored "Password" value made by hand from the format: salt, one zero byte, the encryption
// message under the key phrase.
std::string StoredPassword(const std::string& salt, const std::string& key_phrase, const std::string& password) {
  secure::Encryption encryption;
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning a string cannot do.
  EXPECT_TRUE(encryption.SetKey(key_phrase, salt));
  // The message is longer than the text by a 16-byte IV, so 32 spare bytes are enough: a 6-byte
  // password uses 22 of 38. Encrypt takes length as the capacity and sets it to the bytes used.
  std::vector<uint8_t> message(password.size() + 32);
  size_t length = message.size();
  EXPECT_TRUE(encryption.Encrypt(password.data(), password.size(), message.data(), length));
  // Adding a char appends a real zero byte, while adding a string literal holding just a zero
  // would append nothing.
  std::string bytes = salt + '\0';
  bytes.append(reinterpret_cast<const char*>(message.data()), length);
  return string::base64_encode(bytes);
}

// Takes the members as raw JSON without the braces, so a test can leave one out or give it a wrong
// type.
std::string Element(const std::string& members) { return R"({"Stp":[{)" + members + "}]}"; }

class StpEndpoints : public ::testing::Test {
 protected:
  // Gives one name for each lookup result the tests need: an IPv4 address, an address of the wrong
  // family, and a failure. The members are constructed before this body runs, so resolver_ is
  // ready to fill.
  StpEndpoints() {
    resolver_->Add("collector.example", "10.0.0.5");
    resolver_->Add("six.example", "2001:db8::1");
    resolver_->Fail("nowhere.example");
  }

  // A model loaded from `json` written to the file; null when the load fails.
  std::unique_ptr<DataCollectorConfiguration> Load(const std::string& json) {
    // Replaces whatever an earlier Load or save left in the file.
    testing::WriteFile(path_, json);
    return Load();
  }
  // Reads the file as it stands into a new model, so nothing can carry over from the memory of the
  // model that saved it.
  std::unique_ptr<DataCollectorConfiguration> Load() {
    auto model = std::make_unique<DataCollectorConfiguration>();
    if (!model->Init(path_, file_operations_)) return nullptr;
    return model;
  }

  // Looks the host up at once, as IPv4. A failed lookup does not stop the test here: it yields an
  // endpoint with an unspecified address, which SetStpEndpoint then refuses.
  static StpEndpoint Endpoint(const char* host, uint16_t port, uint64_t target_id, const std::string& password) {
    return StpEndpoint{IpEndpoint(IpAddress::FromDnsLookup(host, IpFamily::kIPv4), port), target_id, password, host};
  }

  // Keeps list order and repeated ids, so one comparison checks both content and order. The value
  // put in last is not used.
  static std::vector<uint64_t> TargetIds(const DataCollectorConfiguration& model) {
    uint64_t last = 0;
    std::vector<uint64_t> ids;
    for (const StpEndpoint& endpoint : model.GetStpEndpoints(last)) ids.push_back(endpoint.target_id);
    return ids;
  }

  // Parses the file independently of the model, to check what was written rather than what the
  // model reads back.
  rapidjson::Document ReadDocument() const {
    rapidjson::Document document;
    document.Parse(testing::ReadFile(path_).c_str());
    EXPECT_FALSE(document.HasParseError());
    return document;
  }

  testing::ScopedFakeNameResolver resolver_;
  testing::TempDir dir_;
  // Must stay below dir_, since members are initialised in the order of declaration.
  std::string path_ = dir_.File("gateway.json");
  std::shared_ptr<FailableFileOperations> file_operations_ = std::make_shared<FailableFileOperations>();
};

// The second document starts with an "Stp" member, so saving an empty list must drop it rather
// than write an empty array.
TEST_F(StpEndpoints, DocumentWithoutStpLoadsEmptyAndAnEmptyListWritesNoStp) {
  for (const char* json : {"{}", R"({"Stp":[]})"}) {
    auto model = Load(json);
    ASSERT_NE(model, nullptr) << json;
    // A nonzero start value shows that the call writes 0 for an empty list instead of leaving the
    // variable alone.
    uint64_t last = 99;
    EXPECT_TRUE(model->GetStpEndpoints(last).empty());
    EXPECT_EQ(last, 0u);
    ASSERT_TRUE(model->SaveConfiguration());
    EXPECT_FALSE(ReadDocument().HasMember("Stp")) << json;
  }
}

TEST_F(StpEndpoints, SavedEndpointsLoadBackWithTheirPasswords) {
  auto model = Load("{}");
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 7001, 11, "first secret")));
  // 65535 and the 1 below are the two ends of the accepted port range.
  ASSERT_TRUE(model->SetStpEndpoint(Endpoint("10.1.2.3", 65535, 12, "second")));
  ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 1, 13, "third")));

  uint64_t last = 0;
  EXPECT_EQ(model->GetStpEndpoints(last).size(), 3u);
  // The ids rise in list order here, so 13 is both the final id and the highest one.
  EXPECT_EQ(last, 13u);

  // The file holds the configured host text, the port, and no password in the clear.
  const rapidjson::Document document = ReadDocument();
  ASSERT_TRUE(document.IsObject());
  // Checked before MemberBegin() is dereferenced, which is not allowed on an empty object.
  ASSERT_TRUE(document.MemberBegin() != document.MemberEnd());
  EXPECT_STREQ(document.MemberBegin()->name.GetString(), "Stp");
  const auto& stp = document["Stp"];
  ASSERT_EQ(stp.Size(), 3u);
  std::vector<std::string> keys;
  for (auto it = stp[0].MemberBegin(); it != stp[0].MemberEnd(); ++it) keys.push_back(it->name.GetString());
  // Fixes the order of the members as well as their names. The extra parentheses keep the commas
  // in the braces from splitting the macro's arguments.
  EXPECT_EQ(keys, (std::vector<std::string>{"TargetId", "RemoteHost", "RemotePort", "Password"}));
  EXPECT_EQ(stp[0]["TargetId"].GetUint64(), 11u);
  EXPECT_STREQ(stp[0]["RemoteHost"].GetString(), "collector.example");
  EXPECT_EQ(stp[1]["RemotePort"].GetUint64(), 65535u);
  EXPECT_EQ(testing::ReadFile(path_).find("first secret"), std::string::npos);

  // The passwords compared below must come from decrypting the file, because this model has not
  // seen the originals.
  auto reloaded = Load();
  ASSERT_NE(reloaded, nullptr);
  const std::vector<StpEndpoint> endpoints = reloaded->GetStpEndpoints(last);
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(last, 13u);
  EXPECT_EQ(endpoints[0].password, "first secret");
  EXPECT_EQ(endpoints[0].remote_host, "collector.example");
  // The file stores only the host text, so this address comes from a new lookup during the load.
  EXPECT_EQ(endpoints[0].ip_endpoint.GetAddress().ToString(), "10.0.0.5");
  EXPECT_EQ(endpoints[0].ip_endpoint.GetPort(), 7001);
  EXPECT_EQ(endpoints[1].password, "second");
  EXPECT_EQ(endpoints[1].ip_endpoint.GetPort(), 65535);
  EXPECT_EQ(endpoints[2].password, "third");
  EXPECT_EQ(endpoints[2].target_id, 13u);
}

TEST_F(StpEndpoints, PasswordIsReadBeforeTokenAndATokenIsRewrittenEncrypted) {
  // The adjacent literals join to 10.0.0.542. The key uses the address that collector.example
  // resolves to, not the host name.
  const std::string stored = StoredPassword("pepper", "10.0.0.5" "42", "from password");
  auto model = Load(Element(R"("TargetId":42,"RemoteHost":"collector.example","RemotePort":9000,"Password":")" +
                            stored + R"(","Token":"from token")"));
  ASSERT_NE(model, nullptr);
  uint64_t last = 0;
  EXPECT_EQ(model->GetStpEndpoints(last).at(0).password, "from password");

  // With no "Password" member the load takes "Token" as clear text; saving then writes it back in
  // encrypted form under the other name.
  model = Load(Element(R"("TargetId":42,"RemoteHost":"collector.example","RemotePort":9000,"Token":"plain")"));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->GetStpEndpoints(last).at(0).password, "plain");
  ASSERT_TRUE(model->SaveConfiguration());
  const rapidjson::Document document = ReadDocument();
  EXPECT_FALSE(document["Stp"][0].HasMember("Token"));
  ASSERT_TRUE(document["Stp"][0].HasMember("Password"));
  EXPECT_EQ(DataCollectorConfiguration::DecryptStpPassword(document["Stp"][0]["Password"].GetString(), 42, "10.0.0.5"),
            "plain");
}

TEST_F(StpEndpoints, StoredPasswordIsSaltZeroAndTheMessageUnderAddressAndTargetId) {
  const std::string stored = DataCollectorConfiguration::EncryptStpPassword("s3cret", 42, "10.0.0.5");
  const std::string bytes = string::base64_decode(stored);
  // The first zero byte ends the salt, so a salt must not contain one; later zeros belong to the
  // message and do no harm.
  const size_t zero = bytes.find('\0');
  ASSERT_NE(zero, std::string::npos);
  ASSERT_GT(zero, 0u) << "the salt is not empty";
  // 6 is the length of "s3cret": the encrypted text is as long as the clear text, with no padding
  // or trailer.
  ASSERT_EQ(bytes.size() - zero - 1, secure::Encryption::kIvSize + 6);

  secure::Encryption encryption;
  // Repeats the key derivation by hand, so a change to the phrase or the salt handling fails here
  // even if encrypting and decrypting still agree with each other.
  ASSERT_TRUE(encryption.SetKey("10.0.0.542", bytes.substr(0, zero)));
  size_t length = 0;
  const auto text = encryption.Decrypt(bytes.data() + zero + 1, bytes.size() - zero - 1, length);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.get()), length), "s3cret");

  // And a value made by hand from the format reads back.
  EXPECT_EQ(DataCollectorConfiguration::DecryptStpPassword(StoredPassword("x", "::17", "pw"), 17, "::"), "pw");
  // Two encryptions of one password differ (fresh salt and IV) and both decrypt.
  const std::string again = DataCollectorConfiguration::EncryptStpPassword("s3cret", 42, "10.0.0.5");
  // A fixed salt and IV would give equal values here, so stored values cannot be compared to tell
  // whether passwords match.
  EXPECT_NE(again, stored);
  EXPECT_EQ(DataCollectorConfiguration::DecryptStpPassword(again, 42, "10.0.0.5"), "s3cret");
}

// The message carries no check value, so a key for another address still decrypts, to different
// bytes of the same length, and the load succeeds. A host whose address changes therefore loads
// with a changed password instead of an error.
TEST_F(StpEndpoints, PasswordReadForAnotherAddressDecryptsToOtherBytes) {
  testing::ScopedLogCapture capture;
  const std::string stored = StoredPassword("salt", "10.0.0.9" "5", "right password");
  auto model = Load(Element(R"("TargetId":5,"RemoteHost":"collector.example","RemotePort":9000,"Password":")" +
                            stored + "\""));
  ASSERT_NE(model, nullptr);
  uint64_t last = 0;
  const std::string password = model->GetStpEndpoints(last).at(0).password;
  EXPECT_EQ(password.size(), std::string("right password").size());
  EXPECT_NE(password, "right password");
}

TEST_F(StpEndpoints, BadElementsFailTheLoadWithTheirLine) {
  const std::string good_password = StoredPassword("salt", "10.0.0.5" "7", "pw");
  // Ends with a comma so that each row using it appends just the password or token member.
  const std::string head = R"("TargetId":7,"RemoteHost":"collector.example","RemotePort":9000,)";
  // The line is the specific message for the row. For a "checks failed" line, the brackets hold
  // the condition that was true and caused the failure.
  struct Case {
    std::string json;
    const char* line;
  };
  // The element 5 has no members at all and reports 'RemoteHost', so that is read first. Port
  // 65536 would become 0 if it were cut to 16 bits before the check. A "Password" that is present
  // but unusable fails the load even beside a good "Token". After the zero byte, 0 bytes are too
  // few for an IV, 16 decrypt to an empty text, and 1009 leave 993 bytes of text, one too many.
  const Case cases[] = {
      {R"({"Stp":{"TargetId":7}})", "Invalid configuration: cannot get the number of STP endpoints"},
      {R"({"Stp":[5]})", "Invalid configuration: cannot load 'RemoteHost' parameter"},
      {Element(R"("TargetId":7,"RemotePort":9000,"Token":"t")"),
       "Invalid configuration: cannot load 'RemoteHost' parameter"},
      {Element(R"("TargetId":7,"RemoteHost":"nowhere.example","RemotePort":9000,"Token":"t")"),
       "Invalid configuration: invalid 'RemoteHost' parameter [nowhere.example]"},
      {Element(R"("TargetId":7,"RemoteHost":"six.example","RemotePort":9000,"Token":"t")"),
       "Invalid configuration: invalid 'RemoteHost' parameter [six.example]"},
      {Element(R"("TargetId":7,"RemoteHost":"collector.example","Token":"t")"),
       "Invalid configuration: cannot load 'RemotePort' parameter"},
      {Element(R"("TargetId":7,"RemoteHost":"collector.example","RemotePort":0,"Token":"t")"),
       "Invalid configuration: invalid 'RemotePort' parameter [0]"},
      {Element(R"("TargetId":7,"RemoteHost":"collector.example","RemotePort":65536,"Token":"t")"),
       "Invalid configuration: invalid 'RemotePort' parameter [65536]"},
      {Element(R"("TargetId":0,"RemoteHost":"collector.example","RemotePort":9000,"Token":"t")"),
       "Invalid configuration: cannot load 'TargetId' parameter"},
      {Element(R"("TargetId":-7,"RemoteHost":"collector.example","RemotePort":9000,"Token":"t")"),
       "Invalid configuration: cannot load 'TargetId' parameter"},
      {Element(head + R"("Password":"")"), "Invalid configuration: cannot load 'Password' parameter"},
      {Element(head + R"("Password":5,"Token":"t")"), "Invalid configuration: cannot load 'Password' parameter"},
      {Element(head + R"("Password":"not base64!")"), "base64_decode() failed"},
      {Element(head + R"("Password":")" + string::base64_encode("no zero byte") + "\""),
       "checks failed ['iter == buffer.end()']"},
      {Element(head + R"("Password":")" + string::base64_encode(std::string("\0", 1) + std::string(20, 'x')) + "\""),
       "Decrypt() failed"},
      {Element(head + R"("Password":")" + string::base64_encode("salt" + std::string(1, '\0')) + "\""),
       "Decrypt() failed"},
      // An encrypted part one byte longer than the longest password gives.
      {Element(head + R"("Password":")" +
               string::base64_encode("salt" + std::string(1, '\0') + std::string(1009, 'x')) + "\""),
       "Decrypt() failed"},
      // A message of just its IV decrypts to nothing.
      {Element(head + R"("Password":")" + string::base64_encode("salt" + std::string(1, '\0') + std::string(16, 'v')) +
               "\""),
       "checks failed ['password.empty()']"},
      {Element(head + R"("Token":"")"), "Invalid configuration: cannot load 'Token' parameter"},
      {Element(head + R"("Token":5)"), "Invalid configuration: cannot load 'Token' parameter"},
      {Element(R"("TargetId":7,"RemoteHost":"collector.example","RemotePort":9000)"),
       "Invalid configuration: cannot load 'Token' parameter"},
  };
  // If this base did not load, the rows built on it could fail for a reason other than the one
  // they name.
  ASSERT_NE(Load(Element(head + R"("Password":")" + good_password + "\"")), nullptr) << "the base of the rows loads";
  for (const auto& c : cases) {
    // A new capture for each row keeps a line logged by an earlier row from satisfying this one.
    testing::ScopedLogCapture capture;
    EXPECT_EQ(Load(c.json), nullptr) << c.json;
    EXPECT_TRUE(capture->Contains(c.line)) << c.json << " should log " << c.line;
    // Each failure logs twice: the specific cause, then the step that gave up because of it.
    EXPECT_TRUE(capture->Contains("LoadStpEndpoints() failed")) << c.json;
  }
}

TEST_F(StpEndpoints, InvalidConfigurationLinesAreFatalPlainLines) {
  testing::ScopedLogCapture capture;
  EXPECT_EQ(Load(Element(R"("TargetId":0,"RemoteHost":"collector.example","RemotePort":9000,"Token":"t")")), nullptr);
  bool found = false;
  for (const auto& line : capture->Lines()) {
    // Compares the whole text, so a prefix or suffix added to the line would fail the test, unlike
    // a search for a part of it.
    if (line.text != "Invalid configuration: cannot load 'TargetId' parameter") continue;
    found = true;
    EXPECT_EQ(line.severity, log::Severity::kFatal);
  }
  // Without this the test would pass when no line matched and the severity was not checked.
  EXPECT_TRUE(found);
}

// Loading does not compare elements with each other, so code that looks up an endpoint by id can
// meet more than one match.
TEST_F(StpEndpoints, LoadKeepsDuplicateTargetIdsThatSetRefuses) {
  auto model = Load(R"({"Stp":[{"TargetId":3,"RemoteHost":"collector.example","RemotePort":1,"Token":"a"},
                               {"TargetId":3,"RemoteHost":"10.9.9.9","RemotePort":2,"Token":"b"}]})");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{3, 3}));
}

TEST_F(StpEndpoints, SetRefusesInvalidAndDuplicateEndpoints) {
  auto model = Load("{}");
  ASSERT_NE(model, nullptr);
  ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 1, "pw")));
  // Taken after the one valid save, to show later that refused endpoints cause no write.
  const std::string file_before = testing::ReadFile(path_);

  struct Case {
    StpEndpoint endpoint;
    std::vector<const char*> lines;
  };
  // The duplicate row differs in port and password, so the id alone decides. The other rows log
  // two lines: the condition that failed inside IsValid(), then the caller's check of its result.
  const Case cases[] = {
      {Endpoint("collector.example", 9001, 1, "other"), {"STP endpoint with target id #1 already exists"}},
      {Endpoint("collector.example", 9001, 2, ""),
       {"checks failed ['password.empty()']", "checks failed ['!stp_endpoint.IsValid()']"}},
      {Endpoint("collector.example", 9001, 0, "pw"),
       {"checks failed ['!target_id']", "checks failed ['!stp_endpoint.IsValid()']"}},
      {Endpoint("nowhere.example", 9001, 2, "pw"),
       {"checks failed ['ip_endpoint.IsUnspecified()']", "checks failed ['!stp_endpoint.IsValid()']"}},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(model->SetStpEndpoint(c.endpoint)) << c.endpoint.target_id;
    for (const char* line : c.lines) EXPECT_TRUE(capture->Contains(line)) << line;
    EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{1}));
  }
  EXPECT_EQ(testing::ReadFile(path_), file_before);
}

// The length limit is enforced while saving, not by IsValid(): the refusal logs a failed save, and
// the new endpoint must be taken out of the list again.
TEST_F(StpEndpoints, PasswordOfTheLongestStorableLengthRoundTripsAndALongerOneIsRefused) {
  auto model = Load("{}");
  ASSERT_NE(model, nullptr);
  const std::string longest(DataCollectorConfiguration::kMaxStpPasswordSize, 'p');
  ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 1, longest)));
  const std::string file_before = testing::ReadFile(path_);

  {
    testing::ScopedLogCapture capture;
    EXPECT_FALSE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 2, longest + "p")));
    EXPECT_TRUE(capture->Contains("checks failed ['password.size() > kMaxStpPasswordSize']"));
    EXPECT_TRUE(capture->Contains("SaveConfiguration() failed"));
  }
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{1}));
  EXPECT_EQ(testing::ReadFile(path_), file_before);

  auto reloaded = Load();
  ASSERT_NE(reloaded, nullptr);
  uint64_t last = 0;
  // Shows that the limit for reading is not lower than the one for writing, which would make a
  // saved file impossible to load.
  EXPECT_EQ(reloaded->GetStpEndpoints(last).at(0).password, longest);
}

TEST_F(StpEndpoints, RemoveKeepsTheOrderOfTheOthersAndSaves) {
  auto model = Load("{}");
  ASSERT_NE(model, nullptr);
  for (uint64_t id : {5, 6, 7}) ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 9000, id, "pw")));

  model->RemoveStpEndpoint(6);
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{5, 7}));
  // The removal has already reached the file without a call to SaveConfiguration(). The temporary
  // model lives until the end of the full expression, long enough for TargetIds to copy the ids.
  EXPECT_EQ(TargetIds(*Load()), (std::vector<uint64_t>{5, 7}));

  testing::ScopedLogCapture capture;
  // An id that is absent, or zero, is only logged and leaves the list unchanged.
  model->RemoveStpEndpoint(6);
  EXPECT_TRUE(capture->Contains("checks failed ['iter == stp_ip_endpoints_.cend()']"));
  model->RemoveStpEndpoint(0);
  EXPECT_TRUE(capture->Contains("checks failed ['!target_id']"));
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{5, 7}));

  // With false only the list in memory is cleared, so it differs from the file until something
  // saves.
  EXPECT_TRUE(model->RemoveStpEndpoints(false));
  EXPECT_TRUE(TargetIds(*model).empty());
  EXPECT_EQ(TargetIds(*Load()), (std::vector<uint64_t>{5, 7})) << "not saved without the flag";
}

TEST_F(StpEndpoints, FailedSavesLeaveTheListAndTheFileAsTheyWere) {
  auto model = Load("{}");
  ASSERT_NE(model, nullptr);
  for (uint64_t id : {5, 6}) ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 9000, id, "pw")));
  const std::string file_before = testing::ReadFile(path_);

  // Set after the two saves above, so the model has a list and a file to fall back to.
  file_operations_->fail_writes = true;
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 7, "pw")));
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{5, 6}));
  // The outcome is read from the list: 5 must be back, and still in front of 6.
  model->RemoveStpEndpoint(5);
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{5, 6}));
  EXPECT_FALSE(model->RemoveStpEndpoints(true));
  EXPECT_EQ(TargetIds(*model), (std::vector<uint64_t>{5, 6}));
  // One line for each of the three operations: set, remove one, remove all.
  EXPECT_EQ(capture->Count("SaveConfiguration() failed"), 3u);
  file_operations_->fail_writes = false;
  EXPECT_EQ(testing::ReadFile(path_), file_before);

  // Succeeds on the same model, so the failed saves left no state behind that blocks a later one.
  EXPECT_TRUE(model->RemoveStpEndpoints(true));
  EXPECT_FALSE(ReadDocument().HasMember("Stp"));
}

TEST_F(StpEndpoints, SaveActionOutsideATransactionFailsWithItsLine) {
  auto model = Load("{}");
  ASSERT_NE(model, nullptr);
  // The list needs an endpoint, since an empty one writes no "Stp" array and would not reach
  // AddArray().
  ASSERT_TRUE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 1, "pw")));
  configuration::LocalConfiguration document(dir_.File("other.json"));
  testing::WriteFile(dir_.File("other.json"), "{}");
  // The document is loaded but no transaction is begun on it, which is the state under test.
  ASSERT_TRUE(document.InitFromFile(nullptr));
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(model->SaveStpEndpoints(document));
  EXPECT_TRUE(capture->Contains("AddArray() failed [Stp]"));
}

TEST_F(StpEndpoints, PasswordsAreNeverLogged) {
  // Starts before the load, so lines written while reading the token are covered too.
  testing::ScopedLogCapture capture;
  auto model = Load(Element(R"("TargetId":7,"RemoteHost":"collector.example","RemotePort":9000,"Token":"tok-XYZ")"));
  ASSERT_NE(model, nullptr);
  // Refused as a duplicate of id 7; the next call is refused for its length. Both are paths that
  // log about an endpoint holding a password.
  EXPECT_FALSE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 7, "pw-XYZ")));
  EXPECT_FALSE(model->SetStpEndpoint(Endpoint("collector.example", 9000, 8,
                                              std::string(DataCollectorConfiguration::kMaxStpPasswordSize + 1, 'Q'))));
  // Guards the two zero counts below, which would also hold if nothing had been captured.
  ASSERT_FALSE(capture->Texts().empty());
  EXPECT_EQ(capture->Count("XYZ"), 0u);
  // Searching for a short run also finds a password that was logged only in part.
  EXPECT_EQ(capture->Count("QQQQ"), 0u);
}

// A model interface that extends the endpoint operations is implemented by a model that derives from
// DataCollectorConfiguration, without forwarding each operation.
class IModelWithEndpoints : public virtual IDataCollectorConfiguration {
 public:
  virtual int Extra() = 0;
};
// Both bases must inherit IDataCollectorConfiguration virtually. They then share one base object,
// and the operations implemented in DataCollectorConfiguration also serve calls made through
// IModelWithEndpoints. With separate base objects this class would stay abstract.
class ModelWithEndpoints final : public IModelWithEndpoints, public DataCollectorConfiguration {
 public:
  int Extra() override { return 1; }
};

TEST_F(StpEndpoints, ModelInterfacesReachTheEndpointsThroughTheBase) {
  ModelWithEndpoints model;
  // Nothing is written to path_ beforehand, so this also shows that Init() accepts a path without
  // a file.
  ASSERT_TRUE(model.Init(path_, file_operations_));
  IModelWithEndpoints& model_interface = model;
  EXPECT_TRUE(model_interface.SetStpEndpoint(Endpoint("collector.example", 9000, 4, "pw")));
  uint64_t last = 0;
  EXPECT_EQ(model_interface.GetStpEndpoints(last).size(), 1u);
  EXPECT_EQ(last, 4u);
}

}  // namespace
}  // namespace oxel::ecn
