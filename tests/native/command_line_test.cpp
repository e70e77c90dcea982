#include "app/command_line.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

struct TSplitCase {
  std::u16string CommandLine;
  std::vector<std::u16string> Arguments;
};

TEST(SplitCommandLine, FollowsTheProgramsOwnRules) {
  const TSplitCase cases[] = {
      {u"prog.exe", {}},
      {u"\"C:\\Program Files\\u.exe\" C:\\App\\main.exe 0", {u"C:\\App\\main.exe", u"0"}},
      {u"p a\"b c\"d", {u"ab cd"}},            // quotes dropped, blank kept inside
      {u"p \"\" x \"\"\"\" y", {u"x", u"y"}},  // quote pairs where an argument begins
      {u"p a\tb\x01"
       u"c",
       {u"a", u"b", u"c"}},  // every code unit up to U+0020 splits
      {u"p C:\\dir\\ \"C:\\A B\\\" z", {u"C:\\dir\\", u"C:\\A B\\", u"z"}},  // no escapes
      {u"p \"unbalanced rest", {u"unbalanced rest"}},
      {u"p a \"", {u"a"}},  // a lone quote at the end: no argument
      {u"p a\"\"b", {u"ab"}},
      {u"", {}},
  };
  for (const TSplitCase& c : cases) EXPECT_EQ(SplitCommandLine(c.CommandLine), c.Arguments);
}

}  // namespace
}  // namespace velmor
