/*
 * Checks conversion between UTF-8 and UTF-16 and the lookup of the running program's path. The
 * form of Utf8ToUtf16 that returns a string and the one that writes into the caller's string get
 * the same input and must agree, on well-formed and ill-formed text alike. The path test replaces
 * a value that outlives the call, so it ends by putting the real one back.
 */
#include "oxel/platform/utf.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "oxel/platform/process.h"

namespace oxel::platform {
namespace {

TEST(Utf, RoundTripsEveryPlane) {
  const std::string text = "EURUSD \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // é € 😀
  const std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide, u"EURUSD \u00E9\u20AC\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  EXPECT_EQ(Utf8ToUtf16(""), u"");
}

TEST(Utf, ReplacesIllFormedInputInsteadOfDroppingIt) {
  struct Case {
    const char* name;
    std::string narrow;
    std::u16string wide;
  };
  // A cut-off but so far valid beginning becomes one U+FFFD, so E2 82 gives one. Bytes that cannot
  // form a sequence are replaced singly: A0 may not follow ED, so ED A0 80 gives three.
  const Case cases[] = {
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"truncated sequence at the end", "a\xE2\x82", u"a\uFFFD"},
      {"truncated sequence in the middle", "\xE2\x82z", u"\uFFFDz"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"invalid byte", "\xFF", u"\uFFFD"},
  };
  // The form that reuses its string leaves nothing of a longer text converted before.
  std::u16string reused;
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToUtf16(c.narrow), c.wide) << c.name;
    Utf8ToUtf16("a much longer line converted before, \xF0\x9F\x98\x80 included", reused);
    Utf8ToUtf16(c.narrow, reused);
    EXPECT_EQ(reused, c.wide) << c.name;
  }

  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");  // unpaired high
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");           // lone low
}

// ASCII runs are taken several bytes at a time: a sequence of any length, well-formed or not, comes
// out the same wherever it falls against those steps, and at the text's end.
TEST(Utf, ConvertsSequencesWhereverTheyFallInAText) {
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82"};
  const std::u16string wides[] = {u"\u00E9", u"\u20AC", u"\U0001F600", u"\uFFFD", u"\uFFFD"};
  std::u16string reused;
  for (size_t piece = 0; piece < std::size(pieces); ++piece) {
    // Runs of 0 to 17 bytes put the sequence at each offset within an 8-byte or 16-byte step and
    // just past it.
    for (size_t before = 0; before <= 17; ++before) {
      for (const size_t after : {size_t{0}, size_t{1}, size_t{9}}) {
        const std::string narrow = std::string(before, 'a') + pieces[piece] + std::string(after, 'z');
        const std::u16string wide = std::u16string(before, u'a') + wides[piece] + std::u16string(after, u'z');
        EXPECT_EQ(Utf8ToUtf16(narrow), wide) << piece << " after " << before << " bytes";
        Utf8ToUtf16(narrow, reused);
        EXPECT_EQ(reused, wide) << piece << " after " << before << " bytes";
      }
    }
  }
}

TEST(ExecutablePath, ReportsTheRunningProgramOrTheTestOverride) {
  const std::string real = ExecutablePath();
  EXPECT_NE(real.find("platform_tests"), std::string::npos) << real;
  SetExecutablePathForTests("/opt/gateway/mt5_gateway");
  EXPECT_EQ(ExecutablePath(), "/opt/gateway/mt5_gateway");
  // The empty string ends the override.
  SetExecutablePathForTests("");
  EXPECT_EQ(ExecutablePath(), real);
}

}  // namespace
}  // namespace oxel::platform
