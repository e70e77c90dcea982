#include "app/queue/queue_file.h"

#include "tests/native/test_support.h"

namespace velmor {
namespace {

using TFields = std::vector<std::u16string>;

class QueueFile : public TFakeTest {};

TEST_F(QueueFile, SplitByDelimiterKeepsEveryField) {
  struct TCase {
    // These are bytes, not characters. In 932 the text 83 7C 30 7C 30 78 split at "|0" begins with
    // ポ, made of 83 7C, so the first bar is no delimiter and the fields are ポ0 and x. In 1252 the
    // same bytes hold two delimiters and give ƒ, an empty field and x.
    std::string Text, Delimiter;
    TFields Fields;
    uint32_t CodePage = 1252;
  } cases[] = {
      {"", "|", {u""}},
      {"|", "|", {u"", u""}},
      {"a", "|", {u"a"}},
      {"|a|", "|", {u"", u"a", u""}},
      {"C:\\App\\a.dll|0|mainexe", "|", {u"C:\\App\\a.dll", u"0", u"mainexe"}},
      {"a||b", "|", {u"a", u"", u"b"}},
      {" a | 0 ", "|", {u" a ", u" 0 "}},              // never trimmed
      {std::string("a|b\0|c", 6), "|", {u"a", u"b"}},  // a NUL ends the text
      {std::string("\0a|b", 4), "|", {u""}},
      {"xacy", "ab", {u"xacy"}},
      {"xaby", "ab", {u"x", u"y"}},
      {"aaab", "aab", {u"aaab"}},  // a match inside a partial one is missed
      {"ab", "ab", {u"", u""}},
      {"a", "ab", {u"a"}},  // fewer bytes than the delimiter
      {"xab", "ab", {u"x", u""}},
      {"x\xC4y", "|", {u"x\u00C4y"}},      // fields pass through the code page
      {"\x83|b", "|", {u"\u0192", u"b"}},  // 83 is a letter of its own in 1252
      // A trail byte 7C is no "|": ポ is 83 7C in 932, 億 is 83 7C in 936.
      {"C:\\\x83\x54\x83\x7C\x81\x5B\x83\x67\\x.dll", "|", {u"C:\\サポート\\x.dll"}, 932},
      {"C:\\\x83\x7C\\x.dll|0|mainexe", "|", {u"C:\\ポ\\x.dll", u"0", u"mainexe"}, 932},
      {"C:\\\x83\x7C\\x.dll|2|setup", "|", {u"C:\\億\\x.dll", u"2", u"setup"}, 936},
      {"\x83||b", "|", {u"億", u"b"}, 936},
      {"\xB1|b", "|", {u"\uFF71", u"b"}, 932},  // a single-byte katakana
      {"a|\x83", "|", {u"a", u"\u30FB"}, 932},  // a lead byte ends the line
      {"a\x83", "|", {u"a\u30FB"}, 936},
      {"\x83|0|0x", "|0", {u"ポ0", u"x"}, 932},  // nor a delimiter's first byte
      {"\x83|0|0x", "|0", {u"\u0192", u"", u"x"}},
  };
  for (const TCase& c : cases) {
    Os.AnsiCodePage = c.CodePage;
    EXPECT_EQ(SplitByDelimiter(c.Text, c.Delimiter), c.Fields)
        << c.Text << " / " << c.Delimiter << " in " << c.CodePage;
  }
}

TEST_F(QueueFile, SplitQueueLineKeepsDoubleByteCharactersWhole) {
  Os.AnsiCodePage = 932;
  // The input is UTF-16 here, yet in 932 the second byte of ポ equals the bar, as that of 億 does in
  // 936; a cut inside either would give an extra field.
  EXPECT_EQ(SplitQueueLine(u"C:\\サポート\\x.dll"), TFields{u"C:\\サポート\\x.dll"});
  Os.AnsiCodePage = 936;
  EXPECT_EQ(SplitQueueLine(u"C:\\億\\x.dll|3|killexe"),
            (TFields{u"C:\\億\\x.dll", u"3", u"killexe"}));
}

TEST_F(QueueFile, ReadWholeFileReadsOnceWithReadSharing) {
  Os.AddFile(u"C:\\q.txt", "a|b\r\n");
  EXPECT_EQ(ReadWholeFile(u"C:\\q.txt"), "a|b\r\n");
  // Write sharing lets the read succeed while another process has the file open for writing. The 5
  // bytes of a|b and CR LF come in one read.
  EXPECT_EQ(
      Calls(),
      (std::vector<std::string>{
          "CreateFileW(C:\\q.txt, GENERIC_READ, FILE_SHARE_READ|FILE_SHARE_WRITE, OPEN_EXISTING)",
          "GetFileSize", "ReadFile(5)", "CloseHandle(C:\\Q.TXT)"}));
}

TEST_F(QueueFile, ReadWholeFileGivesNothingForMissingLockedOrEmptyFiles) {
  EXPECT_EQ(ReadWholeFile(u"C:\\missing.txt"), "");
  Os.AddFile(u"C:\\locked.txt", "data\r\n");
  // A share mode of 0 refuses the second open, and the result is the same empty text as for a
  // missing file, so a caller cannot tell them apart. The read after CloseHeld shows that the lock
  // was the cause.
  THandleValue held = Os.HoldOpen(u"C:\\locked.txt", GenericWrite, 0);
  EXPECT_EQ(ReadWholeFile(u"C:\\locked.txt"), "");
  Os.CloseHeld(held);
  EXPECT_EQ(ReadWholeFile(u"C:\\locked.txt"), "data\r\n");
  Os.AddFile(u"C:\\empty.txt", "");
  EXPECT_EQ(ReadWholeFile(u"C:\\empty.txt"), "");
}

TEST_F(QueueFile, TempDirectoryEndsInBackslash) {
  Os.TempPath = u"C:\\Temp";
  EXPECT_EQ(GetTempDirectory(), u"C:\\Temp\\");
  Os.TempPath = u"C:\\Temp\\";
  EXPECT_EQ(GetTempDirectory(), u"C:\\Temp\\");
}

TEST_F(QueueFile, FirstRecordIsTheFirstLineBeforeCrLf) {
  // Even a text without CR LF gives one empty field and not an empty list.
  EXPECT_EQ(SplitFirstRecord(u"a|0|mainexe\r\nb\r\n"), (TFields{u"a", u"0", u"mainexe"}));
  EXPECT_EQ(SplitFirstRecord(u"a|0|mainexe"), (TFields{u""}));   // no CR LF at all
  EXPECT_EQ(SplitFirstRecord(u"\r\nb\r\n"), (TFields{u""}));     // empty first line
  EXPECT_EQ(SplitFirstRecord(u"a\nb\r\n"), (TFields{u"a\nb"}));  // a lone LF is text
}

TEST_F(QueueFile, LineLoopCarriesOutEveryCompleteLineInOrder) {
  struct TCase {
    std::u16string Text;
    std::vector<TFields> Records;
    std::u16string Left;
  } cases[] = {
      {u"a\r\nb|1\r\nc|2|x\r\n", {{u"a"}, {u"b", u"1"}, {u"c", u"2", u"x"}}, u""},
      {u"a\r\nb\r\nc", {{u"a"}, {u"b"}}, u"c"},    // text after the last CR LF
      {u"a\nb\nc\n", {}, u"a\nb\nc\n"},            // LF only
      {u"a\r\n\r\nb\r\n", {{u"a"}, {u"b"}}, u""},  // an empty line is skipped
      {u"\r\na\r\n", {{u"a"}}, u""},
      {u"a\rb\r\n", {{u"a\rb"}}, u""},  // a lone CR is text
      {u"\u00EF\u00BB\u00BFa\r\n",
       {{u"\u00EF\u00BB\u00BFa"}},
       u""},  // a UTF-8 mark read as 1252 text
      {u"", {}, u""},
  };
  for (const TCase& c : cases) {
    std::vector<TFields> seen;
    // The loop returns the text after the last CR LF, which the callback has not seen: c for a CR
    // LF b CR LF c.
    std::u16string left =
        ForEachQueueRecord(c.Text, [&](std::size_t, const TQueueRecord& r) { seen.push_back(r); });
    EXPECT_EQ(seen, c.Records) << U8(c.Text);
    EXPECT_EQ(left, c.Left) << U8(c.Text);
  }
}

TEST_F(QueueFile, LineLoopSplitsTheLineAtANul) {
  std::vector<TFields> seen;
  // The length, 14, keeps the NULs in the text. The first line loses |c after its NUL; the second
  // begins with a NUL and gives a single empty field, where a truly empty line would be skipped.
  ForEachQueueRecord(std::u16string(u"a|b\0|c\r\n\0x|y\r\n", 14),
                     [&](std::size_t, const TQueueRecord& r) { seen.push_back(r); });
  EXPECT_EQ(seen, (std::vector<TFields>{{u"a", u"b"}, {u""}}));
}

TEST_F(QueueFile, RecordShapesSelectTheFirstActionThatFits) {
  using A = TRecordAction;
  struct TCase {
    TFields Record;
    TRecordAction Action;
  } cases[] = {
      {{u"C:\\App\\a.dll"}, A::raPlainReplacement},
      {{u"C:\\App\\a.dll", u"7"}, A::raPlainReplacement},  // kind not looked at
      {{u"C:\\App\\a.dll", u"2", u"zip"}, A::raZipArchive},
      {{u"a", u"0", u"mainexe"}, A::raMainProgramReplacement},
      {{u"a", u"0", u"MainExe"}, A::raMainProgramReplacement},
      {{u"a ", u" 0 ", u" mainexe\t"}, A::raMainProgramReplacement},
      {{u"a", u"0", u"other"}, A::raNothing},
      {{u"a", u"1", u"exerandom", u"x.lnk"}, A::raRandomNameCopy},
      {{u"a", u"1", u" EXERANDOM "}, A::raRandomNameCopy},
      {{u"a", u"1", u"App.lnk"}, A::raReplacementWithShortcut},
      {{u"a", u"2", u"nodeleteParam", u"/S"}, A::raInstallerWithParameters},
      {{u"a", u"2", u"NODELETEPARAM"}, A::raInstallerWithParameters},
      {{u"a", u"2", u"nodelete"}, A::raInstallerKept},
      {{u"a", u"2", u"rarsfxnodelete"}, A::raSfxAfterMove},
      {{u"a", u"2", u"rarsfx"}, A::raSfx},
      {{u"a", u"2", u" Zip "}, A::raZipArchive},
      {{u"a", u"2", u"ZIP", u"nodelete"}, A::raZipArchive},
      {{u"a", u"2", u"setup"}, A::raInstaller},
      {{u"a", u"2", u""}, A::raInstaller},
      {{u"a", u" 2 ", u"x"}, A::raInstaller},
      {{u"a", u"02", u"x"}, A::raNothing},
      {{u"a", u"2a", u"x"}, A::raNothing},
      {{u"a", u"\uFF12", u"x"}, A::raNothing},  // a full-width 2
      {{u"a", u"3", u"killexe"}, A::raKillThenReplace},
      {{u"a", u"3", u"killexe", u""}, A::raKillThenReplace},
      {{u"a", u"3", u"kill"}, A::raNothing},
      {{u"a", u"4", u"deletefile"}, A::raDeleteFile},
      {{u"a", u"4", u"deletefiles"}, A::raNothing},
      {{u"a", u"5", u"onlykillexe"}, A::raKillOnly},
      {{u"a", u"5", u"killexe"}, A::raNothing},
      {{u"a", u"9", u"x"}, A::raNothing},
      {{u"a", u"", u""}, A::raNothing},
      {{u"a", u"6", u"report"}, A::raReport},
      {{u"a", u" 6 ", u" Report ", u"x"}, A::raReport},
      {{u"a", u"6"}, A::raPlainReplacement},  // two fields: a replacement, as ever
      {{u"a", u"6", u"reports"}, A::raNothing},
      {{u"a", u"5", u"report"}, A::raNothing},
      {{u"Velmor Editor", u" 6 ", u" PROGRESS "}, A::raProgressWindow},
      {{u"a", u"6", u"progress", u"x"}, A::raProgressWindow},
      {{u"a", u"6", u"progres"}, A::raNothing},
      {{u"a", u"2", u"progress"}, A::raInstaller},
      {{u"*", u"6", u"allornothing"}, A::raAllOrNothing},
      {{u"*", u" 6", u"AllOrNothing ", u"x"}, A::raAllOrNothing},
      {{u"*", u"6", u"all or nothing"}, A::raNothing},
      {{u"*", u"3", u"allornothing"}, A::raNothing},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(SelectRecordAction(c.Record), c.Action)
        << U8(c.Record[0]) << "|" << U8(c.Record[1]) << "|" << U8(c.Record[2]);
}

}  // namespace
}  // namespace velmor
