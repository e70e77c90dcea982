// The rules an entry's stored path must pass on Windows.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/text.h"
#include "services/archive/entry_path.h"

namespace velmor {
namespace {

TEST(EntryPath, RefusesEveryPathThatLeavesTheDestinationOrIsNoPlainName) {
  const char16_t* const refused[] = {
      u"",
      u"\\x",
      u"/x",
      u"C:\\x",
      u"C:x",
      u"c:/x",
      u"\\\\server\\share\\x",
      u"//server/share/x",
      u"\\\\?\\C:\\x",
      u"\\\\.\\pipe\\x",
      u"..",
      u"../x",
      u"a/../../x",
      u"a\\..\\..\\x",
      u"a/..",
      u".. /x",
      u".../x",
      u". ./x",
      u"./..",
      u"./../x",
      u"a/./../../x",
      u". /x",
      u"./ /x",
      u"./...",
      u"a/ /b",
      u"./a//b",
      u"./CON",
      u"./ ",
      u"./.. ",
      u"a.exe:Zone.Identifier",
      u"x:",
      u"a\tb",
      u"a\nb",
      u"a\001b",  // octal: three digits at most, so the b stays a letter
      u"a//b",
      u"CON",
      u"con",
      u"Con.txt",
      u"dir/nul.tar.gz",
      u"PRN",
      u"aux.h",
      u"COM1",
      u"com9.log",
      u"LPT1",
      u"lpt9.x",
      u"nul /x",
      u"COM\u00B9",
      u"CONIN$",
      u"a?b",
      u"a*b",
      u"a<b",
      u"a>b",
      u"a|b",
      u"a\"b",
      u"a.",
      u"a ",
      u"dir./f.txt",
      u"dir /f.txt",
      u"dir. /f.txt",
      u"a/b.txt.",
      u"a/b..",
      u"dir./",
  };
  for (const char16_t* path : refused) {
    SCOPED_TRACE(ToUtf8(path));
    try {
      CheckedEntryPath(path);
      ADD_FAILURE() << "accepted";
    } catch (const TRunError& error) {
      EXPECT_EQ(error.Kind(), TErrorKind::ekArchive);
      EXPECT_NE(std::string(error.what()).find("unsafe entry path"), std::string::npos);
    }
  }
}

TEST(EntryPath, AcceptsOrdinaryNamesWithBackslashes) {
  const std::pair<const char16_t*, const char16_t*> accepted[] = {
      {u"contact.txt", u"contact.txt"},
      {u"com0.txt", u"com0.txt"},
      {u"a..b", u"a..b"},
      {u".hidden", u".hidden"},
      {u"a/b/c.txt", u"a\\b\\c.txt"},
      {u"dir/", u"dir\\"},
      {u"console.log", u"console.log"},
      {u"lpt10", u"lpt10"},
      {u"com", u"com"},
      {u"nully/x", u"nully\\x"},
      {u"你好", u"你好"},
      {u"..a", u"..a"},
      {u"x/..y/z", u"x\\..y\\z"},
      {u"auxiliary.txt", u"auxiliary.txt"},
  };
  for (const auto& [stored, expected] : accepted) EXPECT_EQ(CheckedEntryPath(stored), expected);
}

// "." is the directory it stands in: dropped, and the path that ends in it
// is that directory's; nothing left names the destination itself.
TEST(EntryPath, DropsDotComponents) {
  // "./a/./" loses both dots and keeps the separator after "a"; "a/." gains one, because it names
  // the directory.
  const std::pair<const char16_t*, const char16_t*> accepted[] = {
      {u"./x", u"x"},
      {u"a/./b", u"a\\b"},
      {u"./docs/", u"docs\\"},
      {u"././a/b.txt", u"a\\b.txt"},
      {u"a/.", u"a\\"},
      {u"./a/./", u"a\\"},
      {u"./", u""},
      {u".", u""},
      {u"./.", u""},
      {u".\\x", u"x"},
      {u"./.hidden", u".hidden"},
  };
  for (const auto& [stored, expected] : accepted) EXPECT_EQ(CheckedEntryPath(stored), expected);
}

}  // namespace
}  // namespace velmor
