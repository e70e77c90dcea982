// The fake's own searches: masks match as the system's do, and a mask of
// many stars (a fuzzed main program path) is matched without backtracking
// through every split.
#include "platform/handles.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

class FakePlatform : public TFakeTest {
 protected:
  std::vector<std::string> Search(const std::u16string& mask) {
    std::vector<std::string> names;
    TFindData found;
    TFindHandle search(Os.FindFirstFileW(u"C:\\Dir\\" + mask, found));
    if (!search) return names;
    do names.push_back(U8(FieldText(found.FileName)));
    while (Os.FindNextFileW(search.Get(), found));
    return names;
  }
};

TEST_F(FakePlatform, MasksMatchCaseBlindWithStarsAndQuestionMarks) {
  for (const char16_t* name : {u"a.dll.UTMP", u"abc", u"aXbYc", u"b.uTMP.txt", u"x"})
    Os.AddFile(std::u16string(u"C:\\Dir\\") + name);
  struct TCase {
    std::u16string Mask;
    std::vector<std::string> Names;
  } cases[] = {
      {u"*.uTMP", {"a.dll.UTMP"}},
      {u"a*b*c", {"abc", "aXbYc"}},
      {u"a?b?c", {"aXbYc"}},
      {u"*", {"a.dll.UTMP", "abc", "aXbYc", "b.uTMP.txt", "x"}},
      {u"**x**", {"aXbYc", "b.uTMP.txt", "x"}},
      {u"?", {"x"}},
      {std::u16string(200, u'*') + u"q", {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Search(c.Mask), c.Names) << U8(c.Mask);
}

}  // namespace
}  // namespace velmor
