// UTF-16 to UTF-8 at each length a unit can take, and the units that are not
// half of a pair, which are written as they stand.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace velmor {
namespace {

struct TUtf8Case {
  const char* Name;
  std::u16string Text;
  std::string Bytes;
};

TEST(ToUtf8, WritesEachUnitAndPairInItsBytes) {
  const TUtf8Case cases[] = {
      {"empty", u"", ""},
      {"ascii", u"C:\\App\\a.exe", "C:\\App\\a.exe"},
      {"two bytes", u"caf\u00E9\u07FF", "caf\xC3\xA9\xDF\xBF"},
      {"three bytes", u"\u0800\u30BD\uFFFF", "\xE0\xA0\x80\xE3\x82\xBD\xEF\xBF\xBF"},
      {"a pair", u"a\U0001F600b",
       "a\xF0\x9F\x98\x80"
       "b"},
      {"the last pair", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {"a lone high half at the end", std::u16string(u"x") + char16_t(0xD83D), "x\xED\xA0\xBD"},
      {"a lone low half", std::u16string(1, char16_t(0xDE00)) + u"y", "\xED\xB8\x80y"},
      {"two high halves, then a low",
       std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      {"many units, all of the widest", std::u16string(300, u'\u30BD'),
       [] {
         std::string bytes;
         for (int i = 0; i < 300; ++i) bytes += "\xE3\x82\xBD";
         return bytes;
       }()},
  };
  for (const TUtf8Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ToUtf8(c.Text), c.Bytes);
    EXPECT_EQ(FromUtf8(c.Bytes), c.Text) << "read back";
  }
}

}  // namespace
}  // namespace velmor
