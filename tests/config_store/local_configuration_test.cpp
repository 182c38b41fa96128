/*
 * Exercises LocalConfiguration against real files in temporary folders: typed reads by path,
 * loads, saves, serving of sections and number accuracy. A document starts at kInvalidVersion, and
 * its first successful InitFromFile or SaveToFile gives it content and a version. Reads are
 * refused before that point, and a further load or save is refused after it, so a test that needs
 * another state builds another document. LoadedDocument does the write-then-load step for most
 * tests. Log lines are part of the expected behaviour, so a ScopedLogCapture has to exist before
 * the call whose lines are checked.
 */
#include "oxel/config_store/local_configuration.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "oxel/config_store/value_store.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/json_number_texts.h"
#include "oxel/support/temp_dir.h"

namespace oxel::configuration {
namespace {

// A document loaded from `text`, written to a file in its own folder.
class LoadedDocument {
 public:
  // Writes the text first and loads it afterwards, both under the same name. The result of the
  // load is stored rather than asserted, because some tests pass texts that must fail to load and
  // then look at the document left behind.
  explicit LoadedDocument(const std::string& text) : filename_(dir_.File("config.json")) {
    testing::WriteFile(filename_, text);
    document_ = std::make_unique<LocalConfiguration>(filename_);
    loaded_ = document_->InitFromFile(nullptr);
  }
  // Gives `document->` for the configuration itself, while `document.` reaches the wrapper's own
  // loaded() and filename().
  LocalConfiguration* operator->() { return document_.get(); }
  bool loaded() const { return loaded_; }
  const std::string& filename() const { return filename_; }

 private:
  // Must stay the first member: members are built in declaration order and filename_ is made by
  // calling dir_.File. It is also destroyed last, after the document that uses the folder.
  testing::TempDir dir_;
  std::string filename_;
  std::unique_ptr<LocalConfiguration> document_;
  bool loaded_ = false;
};

constexpr const char* kNumbers = R"({
  "five": 5, "five_point_zero": 5.0, "minus_one": -1,
  "max_u64": 18446744073709551615, "two_to_64": 18446744073709551616,
  "two_to_63": 9223372036854775808, "flag": true, "text": "a\u0000b"
})";

// Tries each member with four getters and compares only their results. An integer is not widened
// to a double, and 5.0 is not narrowed to an integer, although both conversions would lose
// nothing.
TEST(LocalConfigurationReads, NumbersAreTypedByHowTheyAreWritten) {
  LoadedDocument document(kNumbers);
  ASSERT_TRUE(document.loaded());
  struct Case {
    const char* name;
    bool as_int, as_uint, as_double, as_bool;
  };
  // A non-negative integer that fits both types, such as 5, is readable as signed and as unsigned.
  // 2^63 is past the signed range and so unsigned only, while 2^64 is past both ranges and falls
  // back to a double.
  const Case cases[] = {
      {"five", true, true, false, false},       {"five_point_zero", false, false, true, false},
      {"minus_one", true, false, false, false}, {"max_u64", false, true, false, false},
      {"two_to_64", false, false, true, false}, {"two_to_63", false, true, false, false},
      {"flag", false, false, false, true},
  };
  testing::ScopedLogCapture capture;
  for (const auto& c : cases) {
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    EXPECT_EQ(document->GetIntParameter("", c.name, i), c.as_int) << c.name;
    EXPECT_EQ(document->GetUIntParameter("", c.name, u), c.as_uint) << c.name;
    EXPECT_EQ(document->GetDoubleParameter("", c.name, d), c.as_double) << c.name;
    EXPECT_EQ(document->GetBoolParameter("", c.name, b), c.as_bool) << c.name;
  }
  // One refusal per getter is checked. The empty path stands for the top level of the document and
  // appears in the lines as ''.
  EXPECT_TRUE(capture->Contains("Parameter 'five' at '' is not a decimal number"));
  EXPECT_TRUE(capture->Contains("Parameter 'minus_one' at '' is not an unsigned integer"));
  EXPECT_TRUE(capture->Contains("Parameter 'max_u64' at '' is not an integer"));
  EXPECT_TRUE(capture->Contains("Parameter 'five' at '' is not a boolean"));
}

// Covers two ways to fail: a name that does not exist and a value of another type. The out values
// start as 42 and "kept" so that an overwrite with a default would show.
TEST(LocalConfigurationReads, AFailedReadLeavesTheOutValueAndNamesTheParameter) {
  LoadedDocument document(kNumbers);
  testing::ScopedLogCapture capture;
  int64_t value = 42;
  EXPECT_FALSE(document->GetIntParameter("", "missing", value));
  EXPECT_EQ(value, 42);
  std::string text = "kept";
  EXPECT_FALSE(document->GetStringParameter("", "five", text));
  EXPECT_EQ(text, "kept");
  EXPECT_TRUE(capture->Contains("Integer parameter 'missing' does not exist at the path ''"));
  EXPECT_TRUE(capture->Contains("Parameter 'five' at '' is not a string"));
  const auto lines = capture->Lines();
  // Has to be an ASSERT, since back() on an empty vector is undefined. The last line belongs to
  // the refused string read: it is logged as kFatal, yet the call returns false and the process
  // goes on.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().severity, log::Severity::kFatal);
}

// The member decodes to three characters, 'a', a zero byte and 'b'. The getter hands back what
// stands before the zero, so callers cannot get binary content through it.
TEST(LocalConfigurationReads, AStringIsReadUpToItsFirstZeroByte) {
  LoadedDocument document(kNumbers);
  std::string text;
  ASSERT_TRUE(document->GetStringParameter("", "text", text));
  EXPECT_EQ(text, "a");
}

// A path is a list of steps separated by dots, where a step inside an array has to be an index
// counted from 0. The name is then looked up in the object the path leads to.
TEST(LocalConfigurationReads, PathsAddressMembersAndArrayElements) {
  testing::ScopedLogCapture capture;
  // Empty member names cannot be loaded, so the doubled dot is tried on a document without one.
  LoadedDocument document(R"({"Stp":[{"RemoteHost":"first"},{"RemoteHost":"second"}],"Server":{"Port":1123}})");
  ASSERT_TRUE(document.loaded());
  struct Case {
    const char* path;
    const char* name;
    const char* expected;  // null: no such string
  };
  // One trailing dot changes nothing, so "Stp.1." equals "Stp.1", but a doubled dot makes an empty
  // step that is looked up as a member named ''. The last row fails because its path leads to an
  // array, then past a number, then to a number, and none of these has named members.
  const Case cases[] = {
      {"Stp.1", "RemoteHost", "second"}, {"Stp.1.", "RemoteHost", "second"}, {"Stp.0", "RemoteHost", "first"},
      {"Stp.2", "RemoteHost", nullptr},  {"Stp.x", "RemoteHost", nullptr},  {"Server..Port", "", nullptr},
      {"Stp", "RemoteHost", nullptr},    {"Server.Port.x", "", nullptr},    {"Server.Port", "x", nullptr},
  };
  for (const auto& c : cases) {
    std::string value;
    EXPECT_EQ(document->GetStringParameter(c.path, c.name, value), c.expected != nullptr) << c.path;
    // The comparison must be skipped for null, since comparing a std::string with a null pointer
    // is undefined.
    if (c.expected) {
      EXPECT_EQ(value, c.expected) << c.path;
    }
  }
  EXPECT_TRUE(capture->Contains("index 2 is out of bounds [Stp.2]"));
  EXPECT_TRUE(capture->Contains("cannot convert 'x' into array index [Stp.x]"));
  EXPECT_TRUE(capture->Contains("'' is not found in the path 'Server..Port'"));
  EXPECT_TRUE(capture->Contains("path 'Stp' leads to array"));
  EXPECT_TRUE(capture->Contains("String parameter 'RemoteHost' does not exist at the path 'Stp'"));
  // "Server" exists but is an object, so reading it as a number fails. The same number is reached
  // once the object becomes the path and "Port" the name.
  uint64_t port = 0;
  EXPECT_FALSE(document->GetUIntParameter("", "Server", port));
  EXPECT_TRUE(document->GetUIntParameter("Server", "Port", port));
  EXPECT_EQ(port, 1123u);
}

// Either the path or the name may be empty, but not both. An array counts as existing, whichever
// of the two names it, while a name looked up inside an array or a string does not.
TEST(LocalConfigurationReads, ParameterExistsAcceptsArraysAndRefusesTheEmptyAddress) {
  LoadedDocument document(R"({"Stp":[{"RemoteHost":"first"}],"Name":"gateway"})");
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(document->ParameterExists("", ""));
  EXPECT_TRUE(document->ParameterExists("Stp", ""));
  EXPECT_TRUE(document->ParameterExists("", "Stp"));
  EXPECT_TRUE(document->ParameterExists("Stp.0", "RemoteHost"));
  EXPECT_FALSE(document->ParameterExists("Stp.1", "RemoteHost"));
  EXPECT_FALSE(document->ParameterExists("Stp", "RemoteHost"));
  EXPECT_FALSE(document->ParameterExists("Name", "x"));
  EXPECT_TRUE(capture->Texts().empty()) << "the existence walk is silent";
}

// Starts at 99 to show that a refused call sets the count to 0. This differs from the typed
// getters, which leave their out value alone.
TEST(LocalConfigurationReads, ArraySizeOnlyOfArrays) {
  LoadedDocument document(R"({"Stp":[1,2,3],"Server":{}})");
  testing::ScopedLogCapture capture;
  uint64_t count = 99;
  EXPECT_TRUE(document->GetArraySize("Stp", count));
  EXPECT_EQ(count, 3u);
  EXPECT_FALSE(document->GetArraySize("Server", count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(capture->Contains("Failed to get array size at 'Server' [not array]"));
  EXPECT_FALSE(document->GetArraySize("Nothing", count));
  EXPECT_TRUE(capture->Contains("Failed to get array size at 'Nothing' [path not found]"));
}

// The texts are an unclosed object, a trailing comma, a literal cut short, a comment, text after
// the end of the document, and bytes that begin no JSON value.
TEST(LocalConfigurationLoad, MalformedOrTruncatedTextsFailCleanly) {
  const char* texts[] = {"{", "{\"a\":1,}", "{\"a\": tru", "// c\n{}", "{\"a\":1} x", "\xff\xfe"};
  for (const char* text : texts) {
    // Made anew for each text, so a line logged for an earlier one cannot satisfy the check, and
    // before the document, whose constructor already loads and logs.
    testing::ScopedLogCapture capture;
    LoadedDocument document(text);
    EXPECT_FALSE(document.loaded()) << text;
    EXPECT_TRUE(capture->Contains("while parsing configuration file [" + document.filename() + "]")) << text;
    // Nothing of a half-parsed text is kept. In {"a":1} x the member is complete before the error,
    // yet reading it is refused by the version check.
    EXPECT_EQ(document->GetVersion(), kInvalidVersion);
    int64_t value = 0;
    EXPECT_FALSE(document->GetIntParameter("", "a", value));
    EXPECT_TRUE(capture->Contains("checks failed ['current_version_ == kInvalidVersion']"));
  }
}

// Separates three refusals by their log lines: a file that cannot be opened, a file that opens but
// holds no bytes, and a document that was given no file name.
TEST(LocalConfigurationLoad, AMissingOrEmptyFileIsRefused) {
  testing::ScopedLogCapture capture;
  testing::TempDir dir;
  LocalConfiguration missing(dir.File("missing.json"));
  EXPECT_FALSE(missing.InitFromFile(nullptr));
  EXPECT_TRUE(capture->Contains("cannot open configuration file [" + dir.File("missing.json") + "]"));
  // Neither a folder nor an endless device is read as a configuration file.
  for (const std::string& name : {dir.path().string(), std::string("/dev/zero")}) {
    LocalConfiguration not_a_file(name);
    EXPECT_FALSE(not_a_file.InitFromFile(nullptr)) << name;
    EXPECT_TRUE(capture->Contains("cannot open configuration file [" + name + "]")) << name;
  }
  LoadedDocument empty("");
  EXPECT_FALSE(empty.loaded());
  EXPECT_TRUE(capture->Contains("checks failed ['configuration.empty()']"));
  LocalConfiguration unnamed("");
  EXPECT_FALSE(unnamed.InitFromFile(nullptr));
  EXPECT_TRUE(capture->Contains("checks failed ['filename_.empty()']"));
}

// Both calls are stopped by the same check, which is why its line is counted twice. The version
// and the text must come through unchanged, as others may hold that version.
TEST(LocalConfigurationLoad, ALoadedDocumentRefusesASecondLoadAndKeepsItsContent) {
  LoadedDocument document(R"({"a":1})");
  ASSERT_TRUE(document.loaded());
  const uint64_t version = document->GetVersion();
  EXPECT_NE(version, kInvalidVersion);
  testing::ScopedLogCapture capture;
  EXPECT_FALSE(document->InitFromFile(nullptr));
  EXPECT_FALSE(document->SaveToFile(R"({"b":2})"));
  EXPECT_EQ(capture->Count("checks failed ['current_version_ != kInvalidVersion']"), 2u);
  EXPECT_EQ(document->GetVersion(), version);
  EXPECT_EQ(document->ToJsonString(), R"({"a":1})");
}

// Both documents hold the same text, so the difference cannot come from their content. The mask
// keeps the low 32 bits.
TEST(LocalConfigurationLoad, VersionsOfTheSameSecondDifferInTheirLowerHalf) {
  LoadedDocument first(R"({})");
  LoadedDocument second(R"({})");
  EXPECT_NE(first->GetVersion(), second->GetVersion());
  // Taken within the same second almost always; the counter in the lower half tells them apart.
  EXPECT_NE(first->GetVersion() & 0xFFFFFFFFu, second->GetVersion() & 0xFFFFFFFFu);
}

TEST(LocalConfigurationSave, SaveToFileStoresPrettyTextAndTellsSubscribers) {
  testing::TempDir dir;
  LocalConfiguration document(dir.File("c.json"));
  // Keeps the version it is told, so the test can compare it with the document's own after the
  // save.
  struct Replaced final : IConfigurationUpdatesHandler {
    uint64_t version = 0;
    void OnConfigurationReplaced(uint64_t v) override { version = v; }
    void OnDisconnectedFromRemoteSource() override {}
    void OnUpdatesBegin(uint64_t) override {}
    void OnParameterUpdate(const std::string&, const std::string&, ConfigurationValueType, ConfigurationOperation,
                           const uint8_t*, uint64_t) override {}
    void OnUpdatesEnd() override {}
  };
  auto handler = std::make_shared<Replaced>();
  // Subscribed before the save, because the replacement is announced during that call.
  document.SubscribeForUpdates("", handler);
  ASSERT_TRUE(document.SaveToFile(R"({"b":{"c":[1,2.5,"x",{},[]],"d":null},"a":false})"));
  EXPECT_EQ(handler->version, document.GetVersion());
  // The input was compact, so the layout comes from the save: four spaces per level, empty objects
  // and arrays on one line, no newline at the end. Member order is kept, with "b" still before
  // "a".
  EXPECT_EQ(testing::ReadFile(dir.File("c.json")),
            "{\n"
            "    \"b\": {\n"
            "        \"c\": [\n"
            "            1,\n"
            "            2.5,\n"
            "            \"x\",\n"
            "            {},\n"
            "            []\n"
            "        ],\n"
            "        \"d\": null\n"
            "    },\n"
            "    \"a\": false\n"
            "}");
}

// On Linux /dev/full opens normally and fails writes as if the disk had no space, which reaches
// the write error. The second document names a folder that does not exist and so fails earlier, at
// the open.
TEST(LocalConfigurationSave, AConfigurationThatCannotBeWrittenIsNotStored) {
  testing::ScopedLogCapture capture;
  LocalConfiguration document("/dev/full");
  EXPECT_FALSE(document.SaveToFile(R"({"a":1})"));
  EXPECT_TRUE(capture->Contains("cannot write to file '/dev/full'"));
  EXPECT_TRUE(capture->Contains("cannot save configuration into local cache [/dev/full]"));
  // The text itself was valid, but without a stored file it does not become the document's
  // content.
  EXPECT_EQ(document.GetVersion(), kInvalidVersion);
  testing::TempDir dir;
  LocalConfiguration unopenable(dir.File("no/such/folder.json"));
  EXPECT_FALSE(unopenable.SaveToFile(R"({"a":1})"));
  EXPECT_TRUE(capture->Contains("cannot open file '" + dir.File("no/such/folder.json") + "'"));
}

// A section has to be made public before it is served. The version starts at 7 to show that a
// refusal resets it to 0.
TEST(LocalConfigurationRemote, GetConfigurationServesOnlyPublicSections) {
  LoadedDocument document(R"({"Public":{"a":1},"Private":{"b":2}})");
  testing::ScopedLogCapture capture;
  uint64_t version = 7;
  EXPECT_EQ(document->GetConfiguration("Private", version), "");
  EXPECT_EQ(version, 0u);
  EXPECT_TRUE(capture->Contains("remote source requested configuration section which is not public [Private]"));
  document->AddPublicSection("Public");
  document->AddPublicSection("Gone");
  // Publishing the empty name publishes the whole document: the last answer contains "Private",
  // which was not published by itself. "Gone" can be published although it does not exist, and is
  // refused when asked for.
  document->AddPublicSection("");
  EXPECT_EQ(document->GetConfiguration("Public", version), R"({"a":1})");
  EXPECT_EQ(version, document->GetVersion());
  EXPECT_EQ(document->GetConfiguration("Gone", version), "");
  EXPECT_TRUE(capture->Contains("section 'Gone' does not exist in the configuration file [" + document.filename() +
                                "]"));
  EXPECT_EQ(document->GetConfiguration("", version), R"({"Public":{"a":1},"Private":{"b":2}})");
}


// Every number of `document`'s members "n0", "n1", ... holds the value of its text in kJsonNumberTexts.
void ExpectEachNumberReadsAsItsText(LocalConfiguration& document, const char* stage) {
  // The index names the member, so the numbering here must match the one used where the text is
  // built.
  for (size_t i = 0; i < std::size(testing::kJsonNumberTexts); ++i) {
    const char* text = testing::kJsonNumberTexts[i];
    const std::string name = "n" + std::to_string(i);
    const testing::ExpectedJsonNumber expected = testing::ExpectedValueOf(text);
    int64_t signed_value = 0;
    uint64_t unsigned_value = 0;
    double double_value = 0;
    switch (expected.kind) {
      case testing::ExpectedJsonNumber::Kind::kSigned:
        EXPECT_TRUE(document.GetIntParameter("", name, signed_value)) << stage << " " << text;
        EXPECT_EQ(signed_value, expected.signed_value) << stage << " " << text;
        break;
      case testing::ExpectedJsonNumber::Kind::kUnsigned:
        EXPECT_TRUE(document.GetUIntParameter("", name, unsigned_value)) << stage << " " << text;
        EXPECT_EQ(unsigned_value, expected.unsigned_value) << stage << " " << text;
        break;
      case testing::ExpectedJsonNumber::Kind::kDouble:
        EXPECT_TRUE(document.GetDoubleParameter("", name, double_value)) << stage << " " << text;
        EXPECT_TRUE(testing::SameDouble(double_value, expected.double_value))
            << stage << " " << text << " read as " << double_value << ", not " << expected.double_value;
        break;
      // Such a text makes the whole load fail, so meeting one here means it stands in the wrong
      // table.
      case testing::ExpectedJsonNumber::Kind::kTooLarge:
        ADD_FAILURE() << text << " belongs to the texts that are refused";
        break;
    }
  }
}

// Collects the doubles of a load walk, in the order of the text.
class DoubleCollector final : public IConfigurationValueReceiver {
 public:
  std::vector<double> doubles;
  bool OnNull(const std::string&) override { return true; }
  bool OnStartObject(const std::string&) override { return true; }
  bool OnEndObject(const std::string&, uint64_t) override { return true; }
  bool OnStartArray(const std::string&) override { return true; }
  bool OnEndArray(const std::string&, uint64_t) override { return true; }
  // Integers arrive through other callbacks and are not kept, so the list lines up with the texts
  // whose expected kind is kDouble.
  bool OnDouble(const std::string&, double value) override {
    doubles.push_back(value);
    return true;
  }
  bool OnInt64(const std::string&, int64_t) override { return true; }
  bool OnUInt64(const std::string&, uint64_t) override { return true; }
  bool OnBool(const std::string&, bool) override { return true; }
  bool OnString(const std::string&, const std::string&) override { return true; }
  bool OnKey(const std::string&, const std::string&) override { return true; }
};

// Puts the whole table into one object and checks it three times: in memory after the save, from
// the saved file, and through the values reported during the reload.
TEST(LocalConfigurationNumbers, EachNumberIsTheValueOfItsTextBeforeAndAfterASave) {
  std::string text = "{";
  std::vector<double> expected_doubles;
  for (size_t i = 0; i < std::size(testing::kJsonNumberTexts); ++i) {
    // The comma goes before each member but the first: index 0 adds "n0":text and index 1 adds
    // ,"n1":text.
    text += (i ? ",\"n" : "\"n") + std::to_string(i) + "\":" + testing::kJsonNumberTexts[i];
    const auto expected = testing::ExpectedValueOf(testing::kJsonNumberTexts[i]);
    if (expected.kind == testing::ExpectedJsonNumber::Kind::kDouble) expected_doubles.push_back(expected.double_value);
  }
  text += "}";
  testing::TempDir dir;
  LocalConfiguration received(dir.File("received.json"));
  ASSERT_TRUE(received.SaveToFile(text));
  ExpectEachNumberReadsAsItsText(received, "received");

  // The file written by the save, read back: every value comes back as itself.
  LocalConfiguration reloaded(dir.File("received.json"));
  DoubleCollector walk;
  ASSERT_TRUE(reloaded.InitFromFile(&walk));
  ExpectEachNumberReadsAsItsText(reloaded, "reloaded");
  // The loop below indexes both lists by the same position, so their sizes have to agree first.
  ASSERT_EQ(walk.doubles.size(), expected_doubles.size());
  for (size_t i = 0; i < walk.doubles.size(); ++i) {
    EXPECT_TRUE(testing::SameDouble(walk.doubles[i], expected_doubles[i])) << walk.doubles[i];
  }
}

// A refused save must leave both the file on disk and the document's ability to load it as they
// were. The same number is then tried in a file, where the load refuses it too.
TEST(LocalConfigurationNumbers, ANumberNoDoubleHoldsIsRefusedAndTheFileInForceKept) {
  testing::TempDir dir;
  const std::string in_force = R"({"Leverage": 1.5})";
  testing::WriteFile(dir.File("c.json"), in_force);
  for (const char* number : testing::kJsonNumberTextsTooLarge) {
    ASSERT_EQ(testing::ExpectedValueOf(number).kind, testing::ExpectedJsonNumber::Kind::kTooLarge) << number;
    testing::ScopedLogCapture capture;
    const std::string line = "Error 13 while parsing configuration file [" + dir.File("c.json") + "]";
    LocalConfiguration document(dir.File("c.json"));
    EXPECT_FALSE(document.SaveToFile(std::string(R"({"Leverage": )") + number + "}")) << number;
    EXPECT_TRUE(capture->Contains(line)) << number;
    // The old text is still there because the number is refused before the file is replaced.
    EXPECT_EQ(testing::ReadFile(dir.File("c.json")), in_force) << number;
    double leverage = 0;
    // Works on the same object because the refused save gave it no version, so this counts as its
    // first load.
    ASSERT_TRUE(document.InitFromFile(nullptr)) << number;
    EXPECT_TRUE(document.GetDoubleParameter("", "Leverage", leverage));
    EXPECT_EQ(leverage, 1.5);

    LoadedDocument holding(std::string(R"({"Leverage": )") + number + "}");
    EXPECT_FALSE(holding.loaded()) << number;
    EXPECT_TRUE(capture->Contains("Error 13 while parsing configuration file [" + holding.filename() + "]")) << number;
  }
}

}  // namespace
}  // namespace oxel::configuration
