// ExtractZipArchive bound to the (fake) system, and the zip queue action.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "app/queue/queue_actions.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "services/archive/archive_extraction.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/archive_zip_builder.h"

namespace velmor::test {
namespace {

// Runs ExtractZipArchive and PerformQueueRecord against a fake platform and checks what they leave
// behind: file contents, attributes, directory listings, open handles and message boxes. A test
// puts a zip from BuildZip into the fake, makes the call, then questions the fake. The fake is not
// an argument of the call, so it must be constructed beforehand and still be alive while the call
// runs. Failures come in through OnCall, FailCall, HoldOpen or an overridden platform method.
// Table tests build a new fake per row, so that no row sees another's files.
const std::u16string Archive = u"C:\\App\\update.zip";

// The one extraction error box: its text, after checking its form.
std::string ErrorBox(const fake::TFakePlatform& fake) {
  // A wrong count comes back as text, such as "boxes: 0", instead of indexing an empty list; the
  // caller's comparison then fails and shows the number.
  if (fake.MessageBoxes.size() != 1) return "boxes: " + std::to_string(fake.MessageBoxes.size());
  const fake::TFakeMessageBox& box = fake.MessageBoxes[0];
  EXPECT_EQ(box.Caption, u"VelmorUpdater");
  EXPECT_EQ(box.Type, MbOk | MbTaskModal);  // one OK button, no icon
  return ToUtf8(box.Text);
}

// GoogleTest constructs a new fixture per test, so Fake starts without files from an earlier one.
// SetUp runs after the constructor, which means the run state is reset with Fake already in place.
class ExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetRunState(); }
  // The member hides the free function of the same name, hence the qualified call; without test::
  // it would look for a one-argument member and not compile.
  std::string ErrorBox() { return test::ErrorBox(Fake); }

  fake::TFakePlatform Fake;
};

TEST_F(ExtractionTest, ExtractsRelativeToTheCurrentDirectoryWithAnEmptyDestination) {
  // The entry with a trailing slash and no bytes is the directory itself. With an empty
  // destination the results are looked up by relative paths, without a drive.
  Fake.AddFile(Archive, BuildZip({{"a/", ""}, {"a/b.txt", "bee"}}));
  EXPECT_TRUE(ExtractZipArchive(Archive, u""));
  EXPECT_TRUE(Fake.IsDirectory(u"a"));
  EXPECT_EQ(Fake.Content(u"a\\b.txt"), "bee");
  EXPECT_TRUE(Fake.MessageBoxes.empty());
}

TEST_F(ExtractionTest, ReplacesExistingFilesUnderTheDestination) {
  Fake.AddFile(u"C:\\Out\\keep\\x.txt", "old");
  Fake.AddFile(Archive, BuildZip({{"keep/x.txt", "new"}, {"keep/y.txt", "why"}}));
  EXPECT_TRUE(ExtractZipArchive(Archive, u"C:\\Out"));
  EXPECT_EQ(Fake.Content(u"C:\\Out\\keep\\x.txt"), "new");
  EXPECT_EQ(Fake.Content(u"C:\\Out\\keep\\y.txt"), "why");
}

// Windows refuses CREATE_ALWAYS over a hidden or system file and replaces
// no read-only one; the new file takes none of the marks.
TEST(ExtractionReplacementTest, ReplacesHiddenSystemAndReadOnlyFiles) {
  // Three rows set one mark each and the fourth sets them together, so a replacement that clears
  // just the first mark it meets would fail there.
  for (const uint32_t attributes :
       {FileAttributeHidden, FileAttributeSystem, FileAttributeReadonly,
        FileAttributeHidden | FileAttributeSystem | FileAttributeReadonly}) {
    SCOPED_TRACE(attributes);
    fake::TFakePlatform fake;
    fake.AddFile(u"C:\\Out\\x.txt", "old", attributes);
    fake.AddFile(Archive, BuildZip({{"x.txt", "new"}}));
    EXPECT_TRUE(ExtractZipArchive(Archive, u"C:\\Out"));
    EXPECT_EQ(fake.Content(u"C:\\Out\\x.txt"), "new");
    // The mask limits the check to the three marks, leaving other attribute bits of the new file
    // free to vary.
    EXPECT_EQ(fake.Attributes(u"C:\\Out\\x.txt") &
                  (FileAttributeHidden | FileAttributeSystem | FileAttributeReadonly),
              0u);
    // Comparing the whole listing also catches a temporary file left beside the target.
    EXPECT_EQ(fake.List(u"C:\\Out"), std::vector<std::u16string>{u"x.txt"});
    EXPECT_TRUE(fake.MessageBoxes.empty());
  }
}

// A new file is written under its own name, with no rename; one that
// replaces a file is written beside it and moved over it when checked.
TEST_F(ExtractionTest, RenamesOnlyWhereAFileIsReplaced) {
  Fake.AddFile(u"C:\\Out\\old.txt", "old");
  Fake.AddFile(Archive, BuildZip({{"new.txt", "new"}, {"old.txt", "replaced"}}));
  // Empties the log so that the comparison below starts with the extraction's own calls.
  Fake.Calls.clear();
  EXPECT_TRUE(ExtractZipArchive(Archive, u"C:\\Out"));
  std::vector<std::string> writes;
  // Opens of the archive are logged under CreateFileW too and are dropped by name. DeleteFileW is
  // asked for although none is expected, so a stray removal would break the comparison.
  for (const std::string& call : Fake.CallsNamed({"CreateFileW", "MoveFileExW", "DeleteFileW"}))
    if (call.find("update.zip") == std::string::npos) writes.push_back(call);
  // Order matters here. CREATE_NEW is tried first for both names, which settles whether a file
  // exists without a separate query. For old.txt it fails, and the bytes go to old.txt.uZIP, which
  // is then moved over the old file.
  EXPECT_EQ(writes,
            (std::vector<std::string>{
                "CreateFileW(C:\\Out\\new.txt, GENERIC_WRITE, 0, CREATE_NEW)",
                "CreateFileW(C:\\Out\\old.txt, GENERIC_WRITE, 0, CREATE_NEW)",
                "CreateFileW(C:\\Out\\old.txt.uZIP, GENERIC_WRITE, 0, CREATE_ALWAYS)",
                "MoveFileExW(C:\\Out\\old.txt.uZIP, C:\\Out\\old.txt, MOVEFILE_REPLACE_EXISTING)",
            }));
  EXPECT_EQ(Fake.Content(u"C:\\Out\\old.txt"), "replaced");
}

// One damaged entry and the state of its target beforehand. Message is searched for inside the box
// text, so it need not be the whole text.
struct TFailedEntryCase {
  const char* What;
  bool bExisting;  // a file stands at the entry's path
  TTestEntry Entry;
  const char* Message;
};

// A failing entry leaves no file of wrong bytes: the one that stood there
// stays as it was, and a new one goes; the entries before it stay.
TEST(ExtractionFailedEntryTest, LeavesTheOldFileOrNone) {
  const std::string text(5000, 'n');
  TTestEntry badCrc{"x.txt", text};
  // Flipping the lowest bit gives a checksum certain to differ from the right one, whatever the
  // text is.
  badCrc.Crc = Crc32Of(text) ^ 1;
  TTestEntry tooLong{"x.txt", text};
  // Declares 4999 bytes for data that inflates to 5000, so the excess is a single byte, the
  // tightest case for the size check.
  tooLong.Size = text.size() - 1;
  TTestEntry truncated{"x.txt", text};
  // Keeps no more than eight bytes of the deflate stream, so the input runs out before the text is
  // complete.
  truncated.Compressed = RawDeflate(text).substr(0, 8);
  const TFailedEntryCase cases[] = {
      {"CRC mismatch over a file", true, badCrc, "x.txt: CRC-32 mismatch"},
      {"CRC mismatch, new file", false, badCrc, "x.txt: CRC-32 mismatch"},
      {"past its size over a file", true, tooLong, "runs past its declared size"},
      {"past its size, new file", false, tooLong, "runs past its declared size"},
      {"truncated over a file", true, truncated, "truncated"},
  };
  for (const TFailedEntryCase& c : cases) {
    SCOPED_TRACE(c.What);
    fake::TFakePlatform fake;
    // The old file is read-only so that the attribute check below can show that a failed entry
    // leaves the marks alone as well.
    if (c.bExisting) fake.AddFile(u"C:\\Out\\x.txt", "old", FileAttributeReadonly);
    fake.AddFile(u"C:\\Out\\keep.txt", "kept");
    fake.AddFile(Archive, BuildZip({{"first.txt", "first"}, c.Entry}));
    EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
    EXPECT_NE(ErrorBox(fake).find(c.Message), std::string::npos) << ErrorBox(fake);
    EXPECT_EQ(fake.Content(u"C:\\Out\\first.txt"), "first");
    if (c.bExisting) {
      EXPECT_EQ(fake.Content(u"C:\\Out\\x.txt"), "old");
      EXPECT_EQ(fake.Attributes(u"C:\\Out\\x.txt"), FileAttributeReadonly);
    }
    // The names are listed in sorted order, x.txt last. The exact match also rules out a leftover
    // x.txt.uZIP.
    std::vector<std::u16string> expected{u"first.txt", u"keep.txt"};
    if (c.bExisting) expected.push_back(u"x.txt");
    EXPECT_EQ(fake.List(u"C:\\Out"), expected);
    EXPECT_EQ(fake.OpenHandles(), 0u);
  }
}

// Another program holds the old file open without delete sharing: it stays,
// marks and all, and the new one is removed.
TEST_F(ExtractionTest, AFileThatCannotBeReplacedStaysAsItWas) {
  Fake.AddFile(u"C:\\Out\\x.txt", "old", FileAttributeReadonly | FileAttributeHidden);
  Fake.HoldOpen(u"C:\\Out\\x.txt", GenericRead, FileShareRead);
  Fake.AddFile(Archive, BuildZip({{"x.txt", "new"}}));
  EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
  // Error 5 is ERROR_ACCESS_DENIED. The message names the target, not the temporary file.
  EXPECT_EQ(ErrorBox(),
            "Error during extraction: cannot replace the file \"C:\\Out\\x.txt\" (error 5)");
  EXPECT_EQ(Fake.Content(u"C:\\Out\\x.txt"), "old");
  // Should the marks be cleared to make way for the replacement, they have to be back once it has
  // failed.
  EXPECT_EQ(Fake.Attributes(u"C:\\Out\\x.txt"), FileAttributeReadonly | FileAttributeHidden);
  EXPECT_EQ(Fake.List(u"C:\\Out"), std::vector<std::u16string>{u"x.txt"});
}

// One error raised from inside a platform call. Call is matched against the start of the logged
// text, and Fail throws the exception; Message is the complete text of the box.
struct TThrownCase {
  const char* What;
  const char* Call;  // the start of the call that fails
  std::function<void()> Fail;
  const char* Message;
};

// Whatever an extraction raises gives its message and false, and leaves no
// half-written file behind.
TEST(ExtractionThrownTest, AnyErrorGivesTheMessageAndFalse) {
  const TThrownCase cases[] = {
      {"out of memory opening the archive", "CreateFileW(C:\\App\\update.zip",
       [] { throw std::bad_alloc(); }, "Error during extraction: Out of memory."},
      {"out of memory writing an entry", "WriteFile", [] { throw std::bad_alloc(); },
       "Error during extraction: Out of memory."},
      {"a length error creating an entry", "CreateFileW(C:\\Out\\b.txt",
       [] { throw std::length_error("too long"); }, "Error during extraction: too long"},
      {"a runtime error making a directory", "CreateDirectoryW",
       [] { throw std::runtime_error("failed"); }, "Error during extraction: failed"},
  };
  for (const TThrownCase& c : cases) {
    SCOPED_TRACE(c.What);
    fake::TFakePlatform fake;
    fake.AddDirectory(u"C:\\Out");
    // b.txt comes last, so a failure at the archive, at the directory or at b.txt itself leaves no
    // finished b.txt, and one check at the end serves the whole table.
    fake.AddFile(Archive, BuildZip({{"a.txt", "a"}, {"d/c.txt", "c"}, {"b.txt", "b"}}));
    const std::string call = c.Call;
    bool bFailed = false;
    // The exception leaves through the platform call into the extraction. bFailed limits it to one
    // throw, so the cleanup calls that follow go through.
    fake.OnCall = [&](const std::string& logged) {
      // rfind with position 0 tests for a prefix. The WriteFile row also waits until b.txt exists,
      // which lets the writes for a.txt and d/c.txt pass and strikes when there is a half-written
      // file to remove.
      if (!bFailed && logged.rfind(call, 0) == 0 &&
          (call != "WriteFile" || fake.Exists(u"C:\\Out\\b.txt"))) {
        bFailed = true;
        c.Fail();
      }
    };
    EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
    EXPECT_TRUE(bFailed);
    EXPECT_EQ(ErrorBox(fake), c.Message);
    EXPECT_FALSE(fake.Exists(u"C:\\Out\\b.txt"));
    EXPECT_EQ(fake.OpenHandles(), 0u);
  }
}

// What an observer throws passes through (all or nothing's failed step is no
// std::exception), and the file written beside the one it was to replace
// goes with it.
TEST_F(ExtractionTest, AnObserversThrowLeavesNoFileBesideTheOneToReplace) {
  struct TRefusal {};
  class TRefusingObserver : public TExtractionObserver {
    void BeforeCreateDirectory(const std::u16string&) override {}
    uint32_t BeforeReplace(const std::u16string&) override { throw TRefusal{}; }
  } observer;
  Fake.AddFile(u"C:\\Out\\x.txt", "old");
  Fake.AddFile(Archive, BuildZip({{"x.txt", "new"}}));
  EXPECT_THROW(ExtractZipArchive(Archive, u"C:\\Out", nullptr, {}, &observer), TRefusal);
  EXPECT_EQ(Fake.List(u"C:\\Out"), std::vector<std::u16string>{u"x.txt"});
  EXPECT_EQ(Fake.Content(u"C:\\Out\\x.txt"), "old");
  EXPECT_EQ(Fake.OpenHandles(), 0u);
}

// A volume that fills up, as Wine's writes meet it: the write that still
// fits takes part of the bytes and succeeds, the next one fails with
// ERROR_DISK_FULL, which the next call of any other kind replaces.
class TFillingVolume : public fake::TFakePlatform {
 public:
  // The hook can clear bFull but not set it: a logged call other than WriteFile wipes the
  // disk-full error, as a later system call may overwrite the last error. A test that assigns its
  // own OnCall to this fake loses that behaviour.
  TFillingVolume() {
    OnCall = [this](const std::string& call) { bFull = bFull && call.rfind("WriteFile", 0) == 0; };
  }
  bool WriteFile(THandleValue file, const void* buffer, uint32_t count,
                 uint32_t& written) override {
    // With Room at 1000, a request for 5000 bytes writes 1000 and succeeds, with Room down to 0.
    // The next request gets a part of 0 and fails.
    const uint32_t part = std::min(count, Room);
    Room -= part;
    // With no room left the base method is not called, so nothing sets written; it is zeroed
    // below.
    const bool bWritten = part > 0 && TFakePlatform::WriteFile(file, buffer, part, written);
    bFull = !bWritten;
    if (!bWritten) written = 0;
    return bWritten;
  }
  uint32_t GetLastError() override { return bFull ? ErrorDiskFull : TFakePlatform::GetLastError(); }
  // Bytes the volume can still take. The default of 0 means full from the start.
  uint32_t Room = 0;

 private:
  bool bFull = false;
};

TEST(ExtractionFullVolumeTest, KeepsTheSystemsReasonAndLeavesNoPartialFile) {
  // Room 0 fails on the first write; room 1000 fails after some bytes have reached the file, so
  // there is partial content to remove.
  for (const uint32_t room : {0u, 1000u}) {
    SCOPED_TRACE(room);
    TFillingVolume fake;
    fake.Room = room;
    fake.AddDirectory(u"C:\\Out");
    fake.AddFile(Archive, BuildZip({{"big.bin", std::string(5000, 'b')}}));
    EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
    // Error 112 is ERROR_DISK_FULL. It appears only if the error is read before another logged
    // call, such as closing or deleting the file, clears it.
    EXPECT_EQ(ErrorBox(fake),
              "Error during extraction: cannot write the file \"C:\\Out\\big.bin\" (error 112)");
    EXPECT_EQ(fake.List(u"C:\\Out"), std::vector<std::u16string>{});
    EXPECT_EQ(fake.OpenHandles(), 0u);
  }
}

// A file whose write fails goes, the one written under its own name and the one beside an old
// file alike; its removal refused for a moment (a scanner that opened it) is tried again.
TEST(ExtractionFailedWriteTest, RemovesThePartialFileTryingTheRemovalAgain) {
  for (const bool bExisting : {false, true}) {
    SCOPED_TRACE(bExisting ? "beside an old file" : "a new file");
    fake::TFakePlatform fake;
    fake.AddDirectory(u"C:\\Out");
    if (bExisting) fake.AddFile(u"C:\\Out\\x.txt", "old");
    fake.AddFile(Archive, BuildZip({{"x.txt", "new"}}));
    // The path that receives the bytes: the temporary name where an old file stands, otherwise the
    // final name.
    const std::string written = bExisting ? "C:\\Out\\x.txt.uZIP" : "C:\\Out\\x.txt";
    int removals = 0;
    // FailCall answers with the error code the call should fail with, and 0 lets it proceed.
    fake.FailCall = [&](const std::string& call) -> uint32_t {
      // The comma ends the path, so a prefix for x.txt does not also match x.txt.uZIP.
      if (call.starts_with("WriteFile(" + written + ",")) return ErrorDiskFull;
      // The counter moves only when the call is the removal of this file. The first attempt sees 0
      // and gets a sharing violation, the second sees 1 and succeeds, hence the count of 2 below.
      return call == "DeleteFileW(" + written + ")" && removals++ == 0 ? ErrorSharingViolation : 0;
    };
    EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
    EXPECT_EQ(removals, 2);
    EXPECT_EQ(fake.List(u"C:\\Out"),
              bExisting ? std::vector<std::u16string>{u"x.txt"} : std::vector<std::u16string>{});
    if (bExisting) {
      EXPECT_EQ(fake.Content(u"C:\\Out\\x.txt"), "old");
    }
    EXPECT_EQ(fake.OpenHandles(), 0u);
  }
}

TEST_F(ExtractionTest, OpensTheArchiveTwiceWithReadSharingOnly) {
  Fake.AddDirectory(u"C:\\Out");
  Fake.AddFile(Archive, BuildZip({{"x.txt", "x"}}));
  EXPECT_TRUE(ExtractZipArchive(Archive, u"C:\\Out"));
  // Sharing read access alone keeps writers out while a handle is open. The count compares the
  // full logged text, so a changed access or sharing mode fails here too.
  const std::string open =
      "CreateFileW(C:\\App\\update.zip, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING)";
  EXPECT_EQ(std::count(Fake.Calls.begin(), Fake.Calls.end(), open), 2);
  // Both opens are closed before it returns: the caller may delete it.
  EXPECT_TRUE(Fake.DeleteFileW(Archive));
}

TEST_F(ExtractionTest, AWriterLocksTheArchiveAgainstIt) {
  Fake.AddFile(Archive, BuildZip({{"x.txt", "x"}}));
  // The writer itself shares both reading and writing. The conflict comes from the extraction's
  // open, which does not share writing with a handle that already has it.
  Fake.HoldOpen(Archive, GenericWrite, FileShareRead | FileShareWrite);
  EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
  EXPECT_NE(ErrorBox().find("Error during extraction: cannot open the archive"), std::string::npos);
}

TEST_F(ExtractionTest, DecodesUnmarkedNamesInTheAnsiCodePage) {
  Fake.AnsiCodePage = 936;
  Fake.AddDirectory(u"C:\\Out");
  // The four bytes are not valid UTF-8; in code page 936 they form the two double-byte characters
  // expected below.
  Fake.AddFile(Archive, BuildZip({{"\xC4\xE3\xBA\xC3", "hello"}}));
  EXPECT_TRUE(ExtractZipArchive(Archive, u"C:\\Out"));
  EXPECT_EQ(Fake.Content(u"C:\\Out\\你好"), "hello");
}

// An absent Archive and an empty string differ: the first adds no file, the second adds a file of
// zero bytes, and the messages differ accordingly.
struct TFailureCase {
  const char* What;
  std::optional<std::string> Archive;  // none: no file at all
  const char* Message;
};

TEST(ExtractionFailureTest, ShowsTheErrorAndGivesFalse) {
  const TFailureCase cases[] = {
      {"missing archive", std::nullopt, "Error during extraction: cannot open the archive"},
      {"zero bytes", "", "Error during extraction: not a zip archive"},
      {"hostile name", BuildZip({{"../x.txt", "x"}}),
       "Error during extraction: unsafe entry path \"..\\x.txt\""},
      {"drive name", BuildZip({{"C:/x.txt", "x"}}), "Error during extraction: unsafe entry path"},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.What);
    fake::TFakePlatform fake;
    if (c.Archive) fake.AddFile(Archive, *c.Archive);
    EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
    // Matches the start of the text only, so details after it, such as a path or an error code,
    // may follow.
    EXPECT_EQ(ErrorBox(fake).rfind(c.Message, 0), 0u) << ErrorBox(fake);
    // C:\x.txt is where both "../x.txt" from C:\Out and "C:/x.txt" would land. The next check
    // shows that the name is refused, not trimmed to a harmless one.
    EXPECT_FALSE(fake.Exists(u"C:\\x.txt"));
    EXPECT_FALSE(fake.Exists(u"C:\\Out\\x.txt"));
  }
}

TEST_F(ExtractionTest, KeepsTheEntriesBeforeADamagedOne) {
  TTestEntry damaged{"3.txt", "three"};
  damaged.Crc = 1;
  Fake.AddFile(
      Archive,
      BuildZip({{"1.txt", "one"}, {"2.txt", "two"}, damaged, {"4.txt", "4"}, {"5.txt", "5"}}));
  EXPECT_FALSE(ExtractZipArchive(Archive, u""));
  EXPECT_EQ(Fake.Content(u"1.txt"), "one");
  EXPECT_EQ(Fake.Content(u"2.txt"), "two");
  // Extraction stops at the damaged third entry and does not skip ahead to the intact ones after
  // it.
  EXPECT_FALSE(Fake.Exists(u"4.txt"));
  EXPECT_EQ(ErrorBox(), "Error during extraction: 3.txt: CRC-32 mismatch");
}

TEST_F(ExtractionTest, AFileWhereADirectoryBelongsIsAnError) {
  // A plain file takes the name that the entry needs for its parent directory.
  Fake.AddFile(u"C:\\Out\\a", "a file");
  Fake.AddFile(Archive, BuildZip({{"a/b.txt", "b"}}));
  EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
  EXPECT_NE(ErrorBox().find("cannot create the directory \"C:\\Out\\a\""), std::string::npos);
}

// The second, independent open fails: false, and no message.
class TSecondOpenFails : public fake::TFakePlatform {
 public:
  THandleValue CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                           uint32_t disposition, uint32_t flags) override {
    // Only opens of the archive are counted, because the path is compared first. The first
    // succeeds and the second fails, so this depends on the extraction opening the archive twice,
    // as an earlier test checks.
    if (path == Archive && ++Opens == 2) return InvalidHandleValue;
    return TFakePlatform::CreateFileW(path, access, share, disposition, flags);
  }
  int Opens = 0;
};

TEST(ExtractionValidityTest, AFailedValidityTestGivesFalseWithoutAMessage) {
  TSecondOpenFails fake;
  fake.AddFile(Archive, BuildZip({{"x.txt", "x"}}));
  EXPECT_FALSE(ExtractZipArchive(Archive, u"C:\\Out"));
  EXPECT_TRUE(fake.MessageBoxes.empty());
  // The failed second open stops the run before an entry is written.
  EXPECT_FALSE(fake.Exists(u"C:\\Out\\x.txt"));
}

struct TQueueCase {
  TQueueRecord Record;
  bool bArchiveKept;
};

TEST(ZipQueueActionTest, ExtractsAndDeletesUnlessToldNotTo) {
  // Spaces around fields and letter case make no difference. The archive is kept only where
  // nodelete is the fourth and last field: a fifth field beside it, or another word in its place,
  // leads to deletion.
  const TQueueCase cases[] = {
      {{Archive, u"2", u"zip"}, false},
      {{Archive, u" 2 ", u" ZIP "}, false},
      {{Archive, u"2", u"zip", u"nodelete"}, true},
      {{Archive, u"2", u"Zip", u" NoDelete "}, true},
      {{Archive, u"2", u"zip", u"nodelete", u"x"}, false},
      {{Archive, u"2", u"zip", u"keep"}, false},
  };
  for (const TQueueCase& c : cases) {
    // The fourth field is read only where the record has one; three-field rows would otherwise
    // index past the end.
    SCOPED_TRACE(ToUtf8(c.Record[1] + u"|" + c.Record[2] +
                        (c.Record.size() > 3 ? u"|" + c.Record[3] : u"")));
    fake::TFakePlatform fake;
    ResetRunState();
    // The archive is staged under its name plus .uTMP. The action has to move it to the final name
    // before extracting, which is why the staged name must be gone afterwards.
    fake.AddFile(Archive + u".uTMP", BuildZip({{"x.txt", "x"}}));
    PerformQueueRecord(c.Record);
    EXPECT_EQ(fake.Content(u"x.txt"), "x");  // the current directory
    EXPECT_EQ(fake.Exists(Archive), c.bArchiveKept);
    EXPECT_FALSE(fake.Exists(Archive + u".uTMP"));
  }
}

// The archive may be the only copy of what it holds: a failed extraction
// keeps it, whatever the line says, so that it can be tried again.
TEST(ZipQueueActionTest, KeepsAnArchiveWhoseExtractionFailed) {
  TTestEntry damaged{"b.txt", "bee"};
  damaged.Crc = 1;
  const std::pair<const char*, std::string> archives[] = {
      {"not a zip", "not a zip"},
      {"a damaged entry", BuildZip({{"a.txt", "a"}, damaged})},
  };
  for (const auto& [what, bytes] : archives) {
    // Runs each archive with a bare record and with one carrying extra fields, neither of which
    // asks for the archive to be kept.
    for (const TQueueRecord& record :
         {TQueueRecord{Archive, u"2", u"zip"}, TQueueRecord{Archive, u"2", u"zip", u"x", u"y"}}) {
      SCOPED_TRACE(std::string(what) + ", fields: " + std::to_string(record.size()));
      fake::TFakePlatform fake;
      ResetRunState();
      fake.AddFile(Archive + u".uTMP", bytes);
      PerformQueueRecord(record);
      EXPECT_EQ(ErrorBox(fake).rfind("Error during extraction: ", 0), 0u);
      // The archive has reached its final name with its bytes intact, although the extraction then
      // failed.
      EXPECT_EQ(fake.Content(Archive), bytes);
      EXPECT_FALSE(fake.Exists(Archive + u".uTMP"));
    }
  }
}

TEST_F(ExtractionTest, TheZipActionStopsWhenTheStagedArchiveCannotBeMoved) {
  // No .uTMP file is added, so the move has nothing to work on. The archive already at the final
  // name must be neither extracted nor deleted, and no box is shown.
  Fake.AddFile(Archive, BuildZip({{"old.txt", "old"}}));
  PerformQueueRecord({Archive, u"2", u"zip"});
  EXPECT_FALSE(Fake.Exists(u"old.txt"));
  EXPECT_TRUE(Fake.Exists(Archive));
  EXPECT_TRUE(Fake.MessageBoxes.empty());
}

}  // namespace
}  // namespace velmor::test
