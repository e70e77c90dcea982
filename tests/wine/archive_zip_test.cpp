// The zip queue action with the real VelmorUpdater.exe: extraction into its
// current directory, the archive kept or deleted, the error box, and names
// in the system's ANSI code page.
#include <gtest/gtest.h>

#include "tests/native/archive_fixtures.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

using test::ArchiveFixture;
using test::BuildZip;

// Stages the archive as update.zip.uTMP with a queue of one line (fields
// after the path), and gives the updater's arguments.
std::wstring StageZip(TScenario& s, const std::string& archive, const std::wstring& fields) {
  s.File(L"update.zip.uTMP", archive);
  s.File(L"queue.txt", WideToUtf8(s.Path(L"update.zip") + fields) + "\r\n");
  // Finish mode 2: nothing is started again when the queue is done.
  return L"\"" + s.Path(L"main.exe") + L"\" 2 \"" + s.Path(L"queue.txt") + L"\"";
}

TEST(ArchiveScenario, ExtractsInfoZipArchiveIntoTheCurrentDirectoryAndKeepsItOnNodelete) {
  TScenario s(L"zip_nodelete");
  const std::string archive = ArchiveFixture("infozip_deflate.zip");
  s.File(L"readme.txt", "an old readme to be replaced");
  EXPECT_EQ(s.RunUpdater(StageZip(s, archive, L"|2|zip|nodelete")), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"docs\\a.txt")).size(), 2048u);
  EXPECT_EQ(ReadBytes(s.Path(L"docs\\deep\\data.bin")).size(), 20000u);
  EXPECT_TRUE(Exists(s.Path(L"docs\\deep\\empty.txt")));
  EXPECT_EQ(ReadBytes(s.Path(L"readme.txt")).substr(0, 23), "VelmorUpdater fixture\r\n");
  EXPECT_EQ(ReadBytes(s.Path(L"update.zip")), archive);
  EXPECT_FALSE(Exists(s.Path(L"update.zip.uTMP")));
}

// bsdtar's "./" names, directories marked by their DOS attribute alone, a
// zip inside the archive's comment, and a last entry's comment that ends
// like a zip64 locator.
TEST(ArchiveScenario, ExtractsTheArchivesOfBsdtarAndPython) {
  for (const char* fixture : {"bsdtar_dot.zip", "python_dos_directories.zip",
                              "python_zip_in_comment.zip", "python_locator_lookalike.zip"}) {
    SCOPED_TRACE(fixture);
    TScenario s(Utf8ToWide(std::string("zip_tool_") + fixture));
    EXPECT_EQ(s.RunUpdater(StageZip(s, ArchiveFixture(fixture), L"|2|zip")), 0u);
    EXPECT_EQ(ReadBytes(s.Path(L"docs\\a.txt")).size(), 2048u);
    EXPECT_EQ(ReadBytes(s.Path(L"docs\\deep\\data.bin")).size(), 20000u);
    EXPECT_EQ(Attributes(s.Path(L"docs\\deep")) & FILE_ATTRIBUTE_DIRECTORY,
              FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(Exists(s.Path(L"docs\\deep\\empty.txt")));
    EXPECT_EQ(ReadBytes(s.Path(L"readme.txt")).substr(0, 23), "VelmorUpdater fixture\r\n");
    EXPECT_FALSE(Exists(s.Path(L"inner.txt")));
    EXPECT_FALSE(Exists(s.Path(L"update.zip")));
  }
}

// Windows refuses CREATE_ALWAYS over a hidden, system or read-only file and
// moves nothing over a read-only one. Wine allows all of it (an overwrite
// in place wrote the contents here too, and kept the read-only mark), so
// this row shows the replacement beside the old file and its move on the
// real system, and the native table (the fake models Windows) the refusals.
TEST(ArchiveScenario, ReplacesHiddenSystemAndReadOnlyFiles) {
  TScenario s(L"zip_marked_files");
  const std::pair<const wchar_t*, DWORD> marked[] = {
      {L"hidden.txt", FILE_ATTRIBUTE_HIDDEN},
      {L"system.txt", FILE_ATTRIBUTE_SYSTEM},
      {L"readonly.txt", FILE_ATTRIBUTE_READONLY},
  };
  for (const auto& [name, attributes] : marked) {
    s.File(name, "old");
    SetFileAttributesW(s.Path(name).c_str(), attributes);
  }
  EXPECT_EQ(
      s.RunUpdater(StageZip(
          s,
          BuildZip({{"hidden.txt", "new h"}, {"system.txt", "new s"}, {"readonly.txt", "new r"}}),
          L"|2|zip")),
      0u);
  EXPECT_EQ(ReadBytes(s.Path(L"hidden.txt")), "new h");
  EXPECT_EQ(ReadBytes(s.Path(L"system.txt")), "new s");
  EXPECT_EQ(ReadBytes(s.Path(L"readonly.txt")), "new r");
  EXPECT_EQ(Attributes(s.Path(L"readonly.txt")) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(Matching(s, L"*.uZIP*"), std::vector<std::wstring>{});
}

TEST(ArchiveScenario, DeletesTheArchiveOfAFiveFieldLine) {
  TScenario s(L"zip_five_fields");
  EXPECT_EQ(s.RunUpdater(StageZip(s, ArchiveFixture("7z_deflate64.zip"), L"|2|zip|nodelete|x")),
            0u);
  EXPECT_EQ(ReadBytes(s.Path(L"docs\\deep\\data.bin")).size(), 20000u);
  EXPECT_FALSE(Exists(s.Path(L"update.zip")));
}

// The archive may be the only copy of what it holds: it stays for another try.
TEST(ArchiveScenario, ShowsTheErrorBoxForADamagedArchiveAndKeepsIt) {
  TScenario s(L"zip_damaged");
  test::TTestEntry damaged{"2.txt", "two"};
  damaged.Crc = 0;
  s.File(L"2.txt", "the old two");
  const std::string archive = BuildZip({{"1.txt", "one"}, damaged});
  TProcess updater = s.StartUpdater(StageZip(s, archive, L"|2|zip"));
  TProcess reader = s.StartBoxReader(updater, 40000);
  EXPECT_EQ(reader.Wait(60000), 0u);
  EXPECT_EQ(updater.Wait(30000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"box.txt")),
            "VelmorUpdater\nError during extraction: 2.txt: CRC-32 mismatch\nno icon\n");
  EXPECT_EQ(ReadBytes(s.Path(L"1.txt")), "one");
  // The damaged entry's bytes never took the old file's place.
  EXPECT_EQ(ReadBytes(s.Path(L"2.txt")), "the old two");
  EXPECT_EQ(Matching(s, L"*.uZIP*"), std::vector<std::wstring>{});
  EXPECT_EQ(ReadBytes(s.Path(L"update.zip")), archive);
}

// Windows drops a name's trailing dots and blanks, so "name." would land on
// "name": such an entry stops the archive before anything is written.
TEST(ArchiveScenario, RefusesANameEndingInADotBeforeWritingAnything) {
  TScenario s(L"zip_trailing_dot");
  TProcess updater = s.StartUpdater(StageZip(
      s, BuildZip({{"first.txt", "1"}, {"name", "plain"}, {"name.", "dotted"}}), L"|2|zip"));
  TProcess reader = s.StartBoxReader(updater, 40000);
  EXPECT_EQ(reader.Wait(60000), 0u);
  EXPECT_EQ(updater.Wait(30000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"box.txt")),
            "VelmorUpdater\nError during extraction: unsafe entry path \"name.\" (component "
            "ending in a dot or blank)\nno icon\n");
  EXPECT_FALSE(Exists(s.Path(L"first.txt")));
  EXPECT_FALSE(Exists(s.Path(L"name")));
}

// Zip tools on Linux and macOS store UTF-8 names without the UTF-8 mark.
TEST(ArchiveScenario, ReadsUnmarkedUtf8NamesFromUnixAsUtf8) {
  TScenario s(L"zip_unix_utf8");
  test::TTestEntry unix{"caf\xC3\xA9.txt", "unix"}, dos{"caf\xC3\xA9.dos", "dos"};
  dos.MadeBy = 0x0014;  // MS-DOS: the same bytes are read in the ANSI code page
  EXPECT_EQ(s.RunUpdater(StageZip(s, BuildZip({unix, dos}), L"|2|zip")), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"caf\u00E9.txt")), "unix");
  wchar_t ansi[32] = {};
  MultiByteToWideChar(CP_ACP, 0, "caf\xC3\xA9.dos", -1, ansi, 32);
  EXPECT_EQ(ReadBytes(s.Path(ansi)), "dos");
}

TEST(ArchiveScenario, RefusesAnEntryThatLeavesTheCurrentDirectory) {
  TScenario s(L"zip_hostile");
  CreateDirectoryW(s.Path(L"inner").c_str(), nullptr);
  s.File(L"inner\\update.zip.uTMP", BuildZip({{"../escaped.txt", "out"}}));
  s.File(L"queue.txt", WideToUtf8(s.Path(L"inner\\update.zip") + L"|2|zip") + "\r\n");
  TProcess updater = Start(L"\"" + UpdaterPath() + L"\" \"" + s.Path(L"main.exe") + L"\" 2 \"" +
                               s.Path(L"queue.txt") + L"\"",
                           s.Path(L"inner"));
  TProcess reader = s.StartBoxReader(updater, 40000);
  EXPECT_EQ(reader.Wait(60000), 0u);
  EXPECT_EQ(updater.Wait(30000), 0u);
  EXPECT_NE(ReadBytes(s.Path(L"box.txt")).find("unsafe entry path"), std::string::npos);
  EXPECT_FALSE(Exists(s.Path(L"escaped.txt")));
}

// Wine takes a process's ANSI code page from its locale. ctest runs this
// test once more with LC_ALL=zh_CN.UTF-8 (archive_936_under_wine), where
// the updater, started from here, has code page 936 too.
TEST(ArchiveScenario936, DecodesUnmarkedNamesInTheAnsiCodePage) {
  if (GetACP() != 936) {
    // The dedicated run asks for it; there a missing locale is a failure.
    ASSERT_EQ(GetEnvironmentVariableW(L"VELMOR_EXPECT_CP936", nullptr, 0), 0u)
        << "code page " << GetACP();
    GTEST_SKIP() << "needs LC_ALL=zh_CN.UTF-8";
  }
  TScenario s(L"zip_936");
  EXPECT_EQ(s.RunUpdater(StageZip(s, BuildZip({{"\xC4\xE3\xBA\xC3.txt", "ni hao"}}), L"|2|zip")),
            0u);
  EXPECT_EQ(ReadBytes(s.Path(L"\u4F60\u597D.txt")), "ni hao");
}

}  // namespace
}  // namespace velmor::wine
