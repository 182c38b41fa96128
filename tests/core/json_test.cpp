/*
 * Checks the JSON reader in two stages: parsing a text when the object is built, and then looking
 * up a parameter by a dotted path and a name. The same walk is seen through a direct call that
 * returns its result code, through typed getters that log a failure, and through an existence test
 * that stays quiet about a missing parameter. Captured log lines are part of what is checked, so a
 * changed message breaks these tests as surely as a changed result. Failed getters must also leave
 * the caller's variable as it was.
 */
#include "oxel/core/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "oxel/support/capturing_logger.h"
#include "oxel/support/json_number_texts.h"

namespace oxel::core {
namespace {

using PathResult = Json::PathResult;

TEST(Json, AcceptsAnEmptyObjectAndFindsNothingInIt) {
  testing::ScopedLogCapture capture;
  Json json("{}");
  EXPECT_TRUE(json.IsValid());
  EXPECT_FALSE(json.ParameterExists("", "Verbosity"));
  EXPECT_TRUE(capture->Texts().empty());
}

// Validity and usability differ: a lone number is a complete JSON text, but a path has to start at
// an object. The lookup then logs the failed check, though a parameter missing from an object is
// passed over quietly.
TEST(Json, AcceptsABareNumberButAsksForAnObjectRoot) {
  testing::ScopedLogCapture capture;
  Json json("5");
  EXPECT_TRUE(json.IsValid());
  EXPECT_FALSE(json.ParameterExists("", "Verbosity"));
  EXPECT_TRUE(capture->Contains("checks failed ['!document_.IsObject()']"));
}

TEST(Json, RefusesAnEmptyText) {
  testing::ScopedLogCapture capture;
  Json json("");
  EXPECT_FALSE(json.IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['contents_.empty()']"));
}

TEST(Json, RefusesTextsThatAreNotStandardJson) {
  const char* texts[] = {
      "{\"a\":1,}", "[1,]", "{\"a\":1} // comment", "/* c */ {}", "{} {}", "{", "nul", "{'a':1}", "[1 2]", "\"open",
  };
  for (const char* text : texts) {
    testing::ScopedLogCapture capture;
    Json json(text);
    EXPECT_FALSE(json.IsValid()) << text;
    // The trailing space is deliberate in effect: the text matches whatever error code follows.
    EXPECT_TRUE(capture->Contains("Parse() failed with error ")) << text;
    // An invalid object still answers, with false.
    uint64_t value = 0;
    std::string text_value;
    EXPECT_FALSE(json.GetUIntParameter("", "a", value)) << text;
    EXPECT_FALSE(json.GetStringParameter("a", "b", text_value)) << text;
    EXPECT_FALSE(json.ParameterExists("", "a")) << text;
  }
}

TEST(Json, ReportsTheParseErrorCode) {
  // One capture can serve all three objects because their error codes differ, so no line can stand
  // in for another.
  testing::ScopedLogCapture capture;
  Json missing_name("{\"a\":1,}");
  Json missing_value("[1,]");
  Json not_singular("{} {}");
  EXPECT_TRUE(capture->Contains("Parse() failed with error 4"));  // object member name missing
  EXPECT_TRUE(capture->Contains("Parse() failed with error 3"));  // invalid value
  EXPECT_TRUE(capture->Contains("Parse() failed with error 2"));  // root not singular
}

TEST(Json, RefusesATextAboveTheSizeLimit) {
  testing::ScopedLogCapture capture;
  // Brackets and quotes add 4 characters to the limit. The text is otherwise well formed, so its
  // size is the reason for the refusal.
  std::string text = "[\"" + std::string(Json::kMaxContentsSize, 'x') + "\"]";
  Json json(std::move(text));
  EXPECT_FALSE(json.IsValid());
  EXPECT_TRUE(capture->Contains("checks failed ['contents_.size() > kMaxContentsSize']"));
}

// Deep nesting is parsed on the heap, not on the stack.
TEST(Json, ParsesDeepNestingWithoutRecursion) {
  constexpr size_t kDepth = 1000000;
  {
    // Without closing brackets the parser has to give up and release a million open levels.
    Json unterminated(std::string(kDepth, '['));
    EXPECT_FALSE(unterminated.IsValid());
  }
  {
    Json arrays(std::string(kDepth, '[') + std::string(kDepth, ']'));
    EXPECT_TRUE(arrays.IsValid());
  }
  {
    std::string text;
    std::string path;
    for (size_t i = 0; i < 100000; ++i) {
      text += "{\"a\":";
      // The first element gets no dot, since a leading dot would make an empty element that names
      // a member "". Three levels would give "a.a.a".
      path += i ? ".a" : "a";
    }
    // The innermost object holds n, and one closing brace follows for each of the 100000 levels
    // opened in the loop.
    text += "{\"n\":3}" + std::string(100000, '}');
    Json objects(std::move(text));
    ASSERT_TRUE(objects.IsValid());
    uint64_t value = 0;
    EXPECT_TRUE(objects.GetUIntParameter(path, "n", value));
    EXPECT_EQ(value, 3u);
  }
}

// Shared by the path tests: an array of one object, a text and a nested object. For "a.0" with
// name "b", the walk enters a, takes element 0 and finds 7.
constexpr const char* kArrayDocument = R"({"a":[{"b":7}],"s":"text","n":{"m":1}})";

TEST(Json, WalksPathsThroughObjectsAndArrays) {
  struct Case {
    const char* path;
    const char* name;
    // Decides whether the walk may end at an array: path "a" with an empty name is found when this
    // is true and gives kLeadsToArray when it is false.
    bool allow_array;
    PathResult result;
  };
  const Case cases[] = {
      {"a.0", "b", false, PathResult::kFound},
      {"a. 0", "b", false, PathResult::kFound},  // leading white space before an index is skipped
      {"a.0abc", "b", false, PathResult::kFound},  // characters after the index are ignored
      {"a.0.", "b", false, PathResult::kFound},  // a trailing '.' adds no element
      {"a.0", "", false, PathResult::kFound},
      {"", "", false, PathResult::kFound},
      {"a", "", true, PathResult::kFound},
      {"a.1", "b", false, PathResult::kInvalidIndex},
      {"a.x", "b", false, PathResult::kInvalidIndex},
      {"a.-1", "b", false, PathResult::kInvalidIndex},
      {"a.99999999999999999999", "b", false, PathResult::kInvalidIndex},
      {"c", "b", false, PathResult::kMemberNotFound},
      {"s.b", "", false, PathResult::kMemberNotFound},  // a text has no members
      {"n..m", "", false, PathResult::kMemberNotFound},  // an empty element names a member ""
      {"a.0", "c", false, PathResult::kParameterNotFound},
      {"s", "b", false, PathResult::kParameterNotFound},
      {"a", "b", false, PathResult::kLeadsToArray},
      {"a", "", false, PathResult::kLeadsToArray},
  };
  Json json(kArrayDocument);
  ASSERT_TRUE(json.IsValid());
  for (const auto& c : cases) {
    EXPECT_EQ(json.GetConfigObject(c.path, c.name, c.allow_array, false), c.result) << c.path << " / " << c.name;
  }
}

TEST(Json, LogsWhyAWalkFailed) {
  struct Case {
    const char* path;
    const char* name;
    const char* walk_line;  // null: the walk logs nothing
  };
  const Case cases[] = {
      {"a.1", "b", "index 1 is out of bounds [a.1]"},
      {"a.x", "b", "cannot convert 'x' into array index [a.x]"},
      {"a", "b", "path 'a' leads to array"},
      {"s.b", "c", "'b' is not found in the path 's.b'"},
      {"c.d", "b", "'c' is not found in the path 'c.d'"},
      {"a.0", "c", nullptr},
  };
  Json json(kArrayDocument);
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    uint64_t value = 0;
    EXPECT_FALSE(json.GetUIntParameter(c.path, c.name, value)) << c.path;
    // The getter adds this line to whatever the walk logged, and quotes the name and path as the
    // caller gave them.
    const std::string getter_line = std::string("Unsigned integer parameter '") + c.name +
                                    "' does not exist at the path '" + c.path + "'";
    const auto lines = capture->Lines();
    // The count shows who reports what: a walk that breaks off logs its reason first, while "a.0"
    // with name "c" reaches its object and leaves the getter's line alone.
    ASSERT_EQ(lines.size(), c.walk_line ? 2u : 1u) << c.path;
    if (c.walk_line) {
      EXPECT_NE(lines[0].text.find(c.walk_line), std::string::npos) << lines[0].text;
      EXPECT_NE(lines[0].text.find("[ERROR in "), std::string::npos) << lines[0].text;
    }
    EXPECT_EQ(lines.back().text, getter_line);
    // A missing parameter is logged as fatal, yet the getter returns false and the program goes
    // on.
    EXPECT_EQ(lines.back().severity, log::Severity::kFatal);
    EXPECT_FALSE(lines.back().verbose);
  }
}

// The form of the number matters as well as its value: 1.0 and 1e2 are whole numbers but are
// refused, and so is 18446744073709551616, one above the largest 64-bit value.
TEST(Json, ReadsUnsignedIntegersOnly) {
  struct Case {
    const char* value;
    bool ok;
    uint64_t expected;
  };
  const Case cases[] = {
      {"7", true, 7},
      {"0", true, 0},
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"-1", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"18446744073709551616", false, 0},
      {"\"7\"", false, 0},
      {"true", false, 0},
      {"null", false, 0},
      {"{}", false, 0},
  };
  for (const auto& c : cases) {
    testing::ScopedLogCapture capture;
    Json json(std::string("{\"p\":{\"v\":") + c.value + "}}");
    ASSERT_TRUE(json.IsValid()) << c.value;
    // A start value that no row expects, so a getter that writes before it refuses is caught.
    uint64_t value = 99;
    EXPECT_EQ(json.GetUIntParameter("p", "v", value), c.ok) << c.value;
    EXPECT_EQ(value, c.ok ? c.expected : 99u) << c.value;
    // Checked in both directions: the line must appear on a refusal and must be absent on success.
    EXPECT_EQ(capture->Contains("Parameter 'v' at 'p' is not an unsigned integer"), !c.ok) << c.value;
  }
}

// Every number text is read as its exact value: an unsigned integer wherever 64 bits hold it, and
// never one for a text that is not such an integer, however the reader would have rounded it.
TEST(Json, ReadsEachNumberExactlyAndRefusesOneNoDoubleHolds) {
  for (const char* text : testing::kJsonNumberTexts) {
    testing::ScopedLogCapture capture;
    // The expected kind and value are worked out from the number's text, apart from the reader
    // under test.
    const testing::ExpectedJsonNumber expected = testing::ExpectedValueOf(text);
    Json json(std::string("{\"v\":") + text + "}");
    ASSERT_TRUE(json.IsValid()) << text;
    // Kept alive by the enclosing loop body for one text, so no value carries over from the one
    // before.
    uint64_t value = 0;
    const bool is_unsigned = expected.kind == testing::ExpectedJsonNumber::Kind::kUnsigned;
    EXPECT_EQ(json.GetUIntParameter("", "v", value), is_unsigned) << text;
    if (is_unsigned) {
      EXPECT_EQ(value, expected.unsigned_value) << text;
    }
  }
  for (const char* text : testing::kJsonNumberTextsTooLarge) {
    testing::ScopedLogCapture capture;
    Json json(std::string("{\"v\":") + text + "}");
    // A number too large for a double spoils the whole document at parsing, so there is no object
    // left to ask for v.
    EXPECT_FALSE(json.IsValid()) << text;
    EXPECT_TRUE(capture->Contains("Parse() failed with error 13")) << text;
  }
}

TEST(Json, ReadsStringsUpToTheirFirstZero) {
  testing::ScopedLogCapture capture;
  Json json(R"({"Webhook":"https://example.invalid/x","cut":"ab\u0000cd","n":5,"list":["x"]})");
  std::string value;
  EXPECT_TRUE(json.GetStringParameter("", "Webhook", value));
  EXPECT_EQ(value, "https://example.invalid/x");
  EXPECT_TRUE(json.GetStringParameter("", "cut", value));
  EXPECT_EQ(value, "ab");
  // An empty name asks for the element the path ends at, here the text at index 0.
  EXPECT_TRUE(json.GetStringParameter("list.0", "", value));
  EXPECT_EQ(value, "x");
  EXPECT_TRUE(capture->Texts().empty());

  // Set once and checked after both failures, one for a wrong type and one for a missing member.
  value = "unchanged";
  EXPECT_FALSE(json.GetStringParameter("", "n", value));
  EXPECT_TRUE(capture->Contains("Parameter 'n' at '' is not a string"));
  EXPECT_FALSE(json.GetStringParameter("", "missing", value));
  EXPECT_TRUE(capture->Contains("String parameter 'missing' does not exist at the path ''"));
  EXPECT_EQ(value, "unchanged");
}

TEST(Json, ParameterExistsWalksArraysQuietly) {
  struct Case {
    const char* path;
    const char* name;
    bool exists;
  };
  // An empty path with an empty name counts as not existing here, although the direct walk reports
  // it as found. An array at the end of a path is accepted, as for "a" with an empty name.
  const Case cases[] = {
      {"", "a", true},   {"a", "", true},     {"a.0", "b", true}, {"a.0", "", true}, {"n", "m", true},
      {"", "", false},   {"a.5", "b", false}, {"a.x", "", false}, {"c", "", false}, {"s.b", "", false},
      {"", "zz", false},
  };
  testing::ScopedLogCapture capture;
  Json json(kArrayDocument);
  for (const auto& c : cases) EXPECT_EQ(json.ParameterExists(c.path, c.name), c.exists) << c.path << " / " << c.name;
  // Bad indexes and missing members log an error when a getter meets them, but have to leave no
  // line here.
  EXPECT_TRUE(capture->Texts().empty());
}

TEST(Json, MatchesMemberNamesExactly) {
  // The second name is three characters long with a zero in the middle. A comparison that stopped
  // at the zero would take it for "a".
  Json json(R"({"ab":1,"a\u0000b":2})");
  EXPECT_FALSE(json.ParameterExists("", "a"));
  EXPECT_TRUE(json.ParameterExists("", "ab"));
  uint64_t value = 0;
  // The explicit length is needed because a string built from the bare literal would end at the
  // zero and hold "a".
  EXPECT_TRUE(json.GetUIntParameter("", std::string("a\0b", 3), value));
  EXPECT_EQ(value, 2u);
}

}  // namespace
}  // namespace oxel::core
