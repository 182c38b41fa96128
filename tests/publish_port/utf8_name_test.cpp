#include "oxel/publish_port/utf8_name.h"

#include <gtest/gtest.h>

#include <string>

#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {
namespace {

// Whatever the name, the text is the one Convert gives: made in place or converted.
TEST(Utf8NameTest, ReadsAsConvertDoes) {
  const std::u16string long_name(100, u'G');
  const std::u16string cases[] = {
      u"",
      u"EURUSD",
      u"demo\\usd",
      u"real\\pro\\EUR-accounts.b",
      std::u16string(u"EUR\0USD", 7),  // the text ends at the first zero
      u"gr\u00fcn\\\u20ac",          // beyond ASCII
      std::u16string(1, char16_t{0xD800}),  // a lone surrogate
      std::u16string(63, u'x'),
      std::u16string(64, u'x'),
      long_name,
  };
  for (const std::u16string& name : cases) {
    EXPECT_EQ(std::string(Utf8Name(name).c_str()), Convert::FromUnicodeString(name)) << name.size() << " characters";
  }
}

}  // namespace
}  // namespace oxel::mt5
