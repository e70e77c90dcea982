// The rows of the platform contract. Each row runs against a fresh world;
// everything it does goes through the platform interface.
#include "tests/native/platform_contract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <vector>

#include "app/directory_lock.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"

namespace velmor::contract {
namespace {

constexpr uint32_t ErrorNotSameDevice = 17;

// A call's result: success, or the error it left.
struct TOutcome {
  bool bOk = true;
  uint32_t Error = 0;
  bool operator==(const TOutcome& other) const {
    return bOk == other.bOk && (bOk || Error == other.Error);
  }
};

std::ostream& operator<<(std::ostream& out, const TOutcome& o) {
  return o.bOk ? out << "success" : out << "error " << o.Error;
}

constexpr TOutcome Succeeds{};
constexpr TOutcome Fails(uint32_t error) { return {false, error}; }

TOutcome Result(TPlatform& os, bool bOk) { return bOk ? Succeeds : Fails(os.GetLastError()); }

// What Windows does, or where Wine differs and this is Wine, what Wine does.
template <class T>
T Expected(const TContractWorld& w, T windows, T wine) {
  return w.IsWine() ? wine : windows;
}

// Wine's read-only attribute is the Unix write permission, which binds no
// root (as whom CI runs).
bool ReadOnlyBinds(const TContractWorld& w) { return !(w.IsWine() && w.IsRoot()); }

std::string U8(const std::u16string& text) { return ToUtf8(text); }

void MakeFile(TPlatform& os, const std::u16string& path, const std::string& content = "old",
              uint32_t attributes = 0) {
  TFileHandle file(os.CreateFileW(path, GenericWrite, 0, CreateNew, FileAttributeNormal));
  ASSERT_TRUE(file) << U8(path) << ": error " << os.GetLastError();
  uint32_t written = 0;
  ASSERT_TRUE(
      os.WriteFile(file.Get(), content.data(), static_cast<uint32_t>(content.size()), written));
  file.Reset();
  if (attributes != 0) {
    ASSERT_TRUE(os.SetFileAttributesW(path, attributes)) << U8(path);
  }
}

// The content, read as a program that lets everyone else do anything.
std::string Content(TPlatform& os, const std::u16string& path) {
  TFileHandle file(os.CreateFileW(path, GenericRead,
                                  FileShareRead | FileShareWrite | FileShareDelete, OpenExisting,
                                  FileAttributeNormal));
  if (!file) return "<cannot open: error " + std::to_string(os.GetLastError()) + ">";
  std::string content(4096, '\0');
  uint32_t read = 0;
  os.ReadFile(file.Get(), content.data(), static_cast<uint32_t>(content.size()), read);
  content.resize(read);
  return content;
}

bool Exists(TPlatform& os, const std::u16string& path) {
  return os.GetFileAttributesW(path) != InvalidFileAttributes;
}

// The names a search reports, sorted: Windows' order is the file system's
// (sorted on NTFS, not on FAT), and under Wine the host's.
std::vector<std::string> Search(TPlatform& os, const std::u16string& pattern) {
  std::vector<std::string> names;
  TFindData found;
  TFindHandle search(os.FindFirstFileW(pattern, found));
  if (!search) return names;
  do names.push_back(U8(FieldText(found.FileName)));
  while (os.FindNextFileW(search.Get(), found));
  std::sort(names.begin(), names.end());
  return names;
}

bool IsListed(TPlatform& os, uint32_t processId, const std::u16string& imageName) {
  TSnapshotHandle snapshot(os.CreateToolhelp32Snapshot(Th32csSnapprocess, 0));
  TProcessEntry entry;
  for (bool more = snapshot && os.Process32FirstW(snapshot.Get(), entry); more;
       more = os.Process32NextW(snapshot.Get(), entry))
    if (entry.ProcessId == processId && FieldText(entry.ExeFile) == imageName) return true;
  return false;
}

// --- sharing -----------------------------------------------------------------

struct TOpenMode {
  const char* Name;
  uint32_t Access, Share;
};

// How other programs hold files the program touches.
constexpr TOpenMode Holders[] = {
    {"reader sharing reading", GenericRead, FileShareRead},
    {"reader sharing reading and writing", GenericRead, FileShareRead | FileShareWrite},
    {"exclusive writer", GenericWrite, 0},
    {"writer sharing reading and writing", GenericWrite, FileShareRead | FileShareWrite},
    {"reader-writer sharing everything", GenericRead | GenericWrite,
     FileShareRead | FileShareWrite | FileShareDelete},
    {"attributes only, sharing nothing", 0, 0},
};

// One open the program makes, against each holder (in the order above):
// whether Windows lets it through. Access and share are checked both ways;
// an open without data access neither needs nor denies sharing.
struct TSharingCase {
  TOpenMode Open;
  uint32_t Disposition;
  bool bAllowed[std::size(Holders)];
};

void CheckSharing(TContractWorld& w, const TSharingCase& c) {
  TPlatform& os = w.Os();
  const std::u16string path = w.Root() + u"held.dat";
  MakeFile(os, path);
  for (std::size_t h = 0; h < std::size(Holders); ++h) {
    TFileHandle holder(os.CreateFileW(path, Holders[h].Access, Holders[h].Share, OpenExisting,
                                      FileAttributeNormal));
    ASSERT_TRUE(holder) << Holders[h].Name;
    TFileHandle open(
        os.CreateFileW(path, c.Open.Access, c.Open.Share, c.Disposition, FileAttributeNormal));
    EXPECT_EQ(Result(os, open.IsValid()), c.bAllowed[h] ? Succeeds : Fails(ErrorSharingViolation))
        << c.Open.Name << " while held by a " << Holders[h].Name;
  }
}

// The queue, read by the updater.
void QueueReadSharing(TContractWorld& w) {
  CheckSharing(w, {{"queue read", GenericRead, FileShareRead | FileShareWrite},
                   OpenExisting,
                   {true, true, false, true, true, true}});
}

// The archive, and the queue as the checker reads it.
void ArchiveReadSharing(TContractWorld& w) {
  CheckSharing(w, {{"archive read", GenericRead, FileShareRead},
                   OpenExisting,
                   {true, true, false, false, false, true}});
}

// The look at a link's target.
void AttributesOnlyOpenSharing(TContractWorld& w) {
  CheckSharing(w, {{"attributes-only open", 0, FileShareRead | FileShareWrite | FileShareDelete},
                   OpenExisting,
                   {true, true, true, true, true, true}});
}

// The probe of the waits.
void WaitProbeSharing(TContractWorld& w) {
  CheckSharing(w, {{"wait probe", GenericWrite, FileShareWrite},
                   OpenExisting,
                   {false, false, false, true, false, true}});
}

// An extracted file over an existing one.
void ExtractionWriteSharing(TContractWorld& w) {
  CheckSharing(w, {{"extraction write", GenericWrite, 0},
                   CreateAlways,
                   {false, false, false, false, false, true}});
}

// Renames and deletion need the holder to share deletion.
void DeleteAndRenameNeedDeleteSharing(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string path = w.Root() + u"held.dat", moved = w.Root() + u"moved.dat";
  MakeFile(os, path);
  {
    TFileHandle holder(os.CreateFileW(path, GenericRead, FileShareRead | FileShareWrite,
                                      OpenExisting, FileAttributeNormal));
    ASSERT_TRUE(holder);
    EXPECT_EQ(Result(os, os.DeleteFileW(path)), Fails(ErrorSharingViolation));
    EXPECT_EQ(Result(os, os.MoveFileW(path, moved)), Fails(ErrorSharingViolation));
    EXPECT_EQ(Result(os, os.MoveFileExW(path, moved, MovefileReplaceExisting)),
              Fails(ErrorSharingViolation));
    // Nor replaced, which the system refuses as access denied.
    const std::u16string staged = w.Root() + u"held.dat.new";
    MakeFile(os, staged, "new");
    EXPECT_EQ(Result(os, os.MoveFileExW(staged, path, MovefileReplaceExisting)),
              Fails(ErrorAccessDenied));
    EXPECT_EQ(Result(os, os.DeleteFileW(staged)), Succeeds);
  }
  {
    TFileHandle holder(os.CreateFileW(path, GenericRead, FileShareRead | FileShareDelete,
                                      OpenExisting, FileAttributeNormal));
    ASSERT_TRUE(holder);
    EXPECT_EQ(Result(os, os.MoveFileW(path, moved)), Succeeds);
    EXPECT_EQ(Content(os, moved), "old");
    // Sharing deletion does not let an open file be replaced.
    MakeFile(os, path, "new");
    EXPECT_EQ(Result(os, os.MoveFileExW(path, moved, MovefileReplaceExisting)),
              Fails(ErrorAccessDenied));
  }
  // A holder without data access does not stand in the way.
  TFileHandle holder(os.CreateFileW(moved, 0, 0, OpenExisting, FileAttributeNormal));
  ASSERT_TRUE(holder);
  EXPECT_EQ(Result(os, os.MoveFileW(moved, w.Root() + u"again.dat")), Succeeds);
}

// --- running images ------------------------------------------------------------

// A running program's image: readable, never writable, renamable, not
// deletable, and not to be replaced.
void RunningImage(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string image = w.Root() + u"running.exe", staged = w.Root() + u"running.exe.uTMP";
  w.StartProgram(image);
  MakeFile(os, staged, "new");
  TFileHandle reader(
      os.CreateFileW(image, GenericRead, FileShareRead, OpenExisting, FileAttributeNormal));
  EXPECT_EQ(Result(os, reader.IsValid()), Succeeds) << "read open";
  reader.Reset();
  TFileHandle writer(
      os.CreateFileW(image, GenericWrite, FileShareWrite, OpenExisting, FileAttributeNormal));
  EXPECT_EQ(Result(os, writer.IsValid()), Fails(ErrorSharingViolation)) << "write open";
  writer.Reset();
  EXPECT_EQ(Result(os, os.DeleteFileW(image)), Fails(ErrorAccessDenied)) << "DeleteFileW";
  EXPECT_EQ(Result(os, os.MoveFileExW(staged, image, MovefileReplaceExisting)),
            Fails(ErrorAccessDenied))
      << "MoveFileExW over it";
  EXPECT_TRUE(Exists(os, staged));
  const std::u16string aside = w.Root() + u"running.exe.uOLD";
  EXPECT_EQ(Result(os, os.MoveFileW(image, aside)), Succeeds) << "MoveFileW of it";
  EXPECT_FALSE(Exists(os, image));
  // Its old name is free: the staged file can take it.
  EXPECT_EQ(Result(os, os.MoveFileW(staged, image)), Succeeds);
  EXPECT_EQ(Content(os, image), "new");
  EXPECT_EQ(Result(os, os.DeleteFileW(aside)), Fails(ErrorAccessDenied)) << "still mapped";
}

// A read-only running image refuses writing for being read-only: the write
// probe sees access denied, not a sharing violation.
void ReadOnlyRunningImage(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string image = w.Root() + u"readonly.exe";
  w.StartProgram(image);
  ASSERT_TRUE(os.SetFileAttributesW(image, FileAttributeReadonly));
  TFileHandle writer(
      os.CreateFileW(image, GenericWrite, FileShareWrite, OpenExisting, FileAttributeNormal));
  EXPECT_EQ(Result(os, writer.IsValid()),
            Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Fails(ErrorSharingViolation)));
}

// The refusals of a write open that waiting would never clear.
void WriteOpenRefusals(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root();
  MakeFile(os, root + u"readonly.exe", "MZ", FileAttributeReadonly);
  ASSERT_TRUE(os.CreateDirectoryW(root + u"folder.exe"));
  struct TCase {
    std::u16string Path;
    TOutcome Outcome;
  } cases[] = {
      {root + u"readonly.exe", ReadOnlyBinds(w) ? Fails(ErrorAccessDenied) : Succeeds},
      {root + u"folder.exe", Fails(ErrorAccessDenied)},
      {root + u"missing.exe", Fails(ErrorFileNotFound)},
      {root + u"gone\\missing.exe", Fails(ErrorPathNotFound)},
  };
  for (const TCase& c : cases) {
    TFileHandle probe(
        os.CreateFileW(c.Path, GenericWrite, FileShareWrite, OpenExisting, FileAttributeNormal));
    EXPECT_EQ(Result(os, probe.IsValid()), c.Outcome) << U8(c.Path);
  }
  os.SetFileAttributesW(root + u"readonly.exe", FileAttributeNormal);
}

// --- replacing -------------------------------------------------------------------

// Over a read-only destination Windows refuses; Wine replaces it.
void MoveFileExOverReadOnly(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string target = w.Root() + u"readonly.dll", staged = target + u".uTMP";
  MakeFile(os, target, "old", FileAttributeReadonly);
  MakeFile(os, staged, "new");
  EXPECT_EQ(Result(os, os.MoveFileExW(staged, target, MovefileReplaceExisting)),
            Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds));
  EXPECT_EQ(Content(os, target), w.IsWine() ? "new" : "old");
  os.SetFileAttributesW(target, FileAttributeNormal);
}

// Hidden and system destinations are replaced like any other.
void MoveFileExOverHiddenAndSystem(TContractWorld& w) {
  TPlatform& os = w.Os();
  for (uint32_t attributes : {FileAttributeHidden, FileAttributeSystem}) {
    const std::u16string target = w.Root() + u"f" + ToDecimal(attributes) + u".dll";
    MakeFile(os, target, "old", attributes);
    MakeFile(os, target + u".uTMP", "new");
    EXPECT_EQ(Result(os, os.MoveFileExW(target + u".uTMP", target, MovefileReplaceExisting)),
              Succeeds)
        << attributes;
    EXPECT_EQ(Content(os, target), "new");
    EXPECT_FALSE(Exists(os, target + u".uTMP"));
  }
}

// A staged directory never replaces a file on Windows; Wine lets it.
void MoveFileExDirectoryOverFile(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string target = w.Root() + u"data.bin", staged = target + u".uTMP";
  MakeFile(os, target);
  ASSERT_TRUE(os.CreateDirectoryW(staged));
  EXPECT_EQ(Result(os, os.MoveFileExW(staged, target, MovefileReplaceExisting)),
            Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds));
  const uint32_t attributes = os.GetFileAttributesW(target);
  ASSERT_NE(attributes, InvalidFileAttributes);
  EXPECT_EQ((attributes & FileAttributeDirectory) != 0, w.IsWine());
}

// MoveFileExW without MOVEFILE_COPY_ALLOWED stays on its drive; MoveFileW
// copies across and deletes the source.
void MovesOntoAnotherDrive(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string other = w.OtherDriveRoot();
  if (other.empty()) {
    ASSERT_FALSE(w.IsWine()) << "the Wine suite's runner gives the prefix a drive E: on "
                                "another file system (tests/wine/run_wine_suites.sh)";
    GTEST_SKIP() << "no second drive";
  }
  const std::u16string staged = w.Root() + u"app.exe.uTMP", source = w.Root() + u"data.txt";
  MakeFile(os, staged, "new");
  MakeFile(os, source, "moved");
  MakeFile(os, other + u"app.exe", "old");
  EXPECT_EQ(Result(os, os.MoveFileExW(staged, other + u"app.exe", MovefileReplaceExisting)),
            Fails(ErrorNotSameDevice));
  EXPECT_EQ(Content(os, other + u"app.exe"), "old");
  EXPECT_TRUE(Exists(os, staged));
  EXPECT_EQ(Result(os, os.MoveFileW(source, other + u"data.txt")), Succeeds);
  EXPECT_EQ(Content(os, other + u"data.txt"), "moved");
  EXPECT_FALSE(Exists(os, source));
}

// CREATE_ALWAYS with plain attributes refuses hidden, system and read-only
// files, and truncates any other. Wine truncates hidden and system files.
void CreateAlwaysOverAttributes(TContractWorld& w) {
  TPlatform& os = w.Os();
  struct TCase {
    uint32_t Attributes;
    TOutcome Outcome;
  } cases[] = {
      {FileAttributeArchive, Succeeds},
      {FileAttributeNormal, Succeeds},
      {FileAttributeHidden, Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds)},
      {FileAttributeSystem, Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds)},
      {FileAttributeReadonly, ReadOnlyBinds(w) ? Fails(ErrorAccessDenied) : Succeeds},
  };
  for (const TCase& c : cases) {
    const std::u16string path = w.Root() + u"f" + ToDecimal(c.Attributes) + u".txt";
    MakeFile(os, path, "old", c.Attributes);
    TFileHandle file(os.CreateFileW(path, GenericWrite, 0, CreateAlways, FileAttributeNormal));
    EXPECT_EQ(Result(os, file.IsValid()), c.Outcome) << "attributes " << c.Attributes;
    file.Reset();
    EXPECT_EQ(Content(os, path), c.Outcome.bOk ? "" : "old") << "attributes " << c.Attributes;
    os.SetFileAttributesW(path, FileAttributeNormal);
  }
}

// CopyFileW opens an existing destination like CREATE_ALWAYS with the
// source's attributes: hidden, system and read-only ones are refused. Wine
// overwrites hidden and system destinations.
void CopyFileOverAttributes(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string source = w.Root() + u"new.exe";
  MakeFile(os, source, "new");
  struct TCase {
    uint32_t Attributes;
    TOutcome Outcome;
  } cases[] = {
      {FileAttributeArchive, Succeeds},
      {FileAttributeHidden, Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds)},
      {FileAttributeSystem, Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds)},
      {FileAttributeReadonly, ReadOnlyBinds(w) ? Fails(ErrorAccessDenied) : Succeeds},
  };
  for (const TCase& c : cases) {
    const std::u16string target = w.Root() + u"copy" + ToDecimal(c.Attributes) + u".exe";
    MakeFile(os, target, "old", c.Attributes);
    EXPECT_EQ(Result(os, os.CopyFileW(source, target, false)), c.Outcome) << c.Attributes;
    EXPECT_EQ(Content(os, target), c.Outcome.bOk ? "new" : "old") << c.Attributes;
    os.SetFileAttributesW(target, FileAttributeNormal);
  }
}

// --- deleting --------------------------------------------------------------------

// A file open with delete sharing is deleted at once, but its name stays
// taken until the last handle closes: it can be neither opened nor made
// again meanwhile. Wine still gives its attributes, and refuses the new file
// for the holder's sharing. Windows 10 on NTFS deletes with POSIX semantics
// and frees the name at once; the program relies on neither.
void PendingDelete(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string path = w.Root() + u"pending.dat";
  MakeFile(os, path);
  TFileHandle holder(os.CreateFileW(path, GenericRead, FileShareRead | FileShareDelete,
                                    OpenExisting, FileAttributeNormal));
  ASSERT_TRUE(holder);
  EXPECT_EQ(Result(os, os.DeleteFileW(path)), Succeeds);
  const TOutcome pending = Result(os, os.GetFileAttributesW(path) != InvalidFileAttributes);
  if (w.IsWindows() && pending == Fails(ErrorFileNotFound)) {
    TFileHandle fresh(os.CreateFileW(path, GenericWrite, 0, CreateNew, FileAttributeNormal));
    EXPECT_EQ(Result(os, fresh.IsValid()), Succeeds) << "POSIX deletion";
    return;
  }
  EXPECT_EQ(pending, Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Succeeds));
  TFileHandle again(os.CreateFileW(path, GenericWrite, 0, CreateAlways, FileAttributeNormal));
  EXPECT_EQ(Result(os, again.IsValid()),
            Expected(w, Fails(ErrorAccessDenied), /*Wine:*/ Fails(ErrorSharingViolation)));
  holder.Reset();
  EXPECT_EQ(Result(os, os.GetFileAttributesW(path) != InvalidFileAttributes),
            Fails(ErrorFileNotFound));
  TFileHandle fresh(os.CreateFileW(path, GenericWrite, 0, CreateNew, FileAttributeNormal));
  EXPECT_EQ(Result(os, fresh.IsValid()), Succeeds);
}

// --- attributes and searches -----------------------------------------------------

// NORMAL alone clears every attribute; Wine then reports ARCHIVE.
void SetAttributesNormal(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string file = w.Root() + u"file.txt", dir = w.Root() + u"dir";
  MakeFile(os, file, "x", FileAttributeReadonly | FileAttributeHidden);
  ASSERT_TRUE(os.CreateDirectoryW(dir));
  EXPECT_EQ(Result(os, os.SetFileAttributesW(file, FileAttributeNormal)), Succeeds);
  EXPECT_EQ(os.GetFileAttributesW(file),
            Expected(w, FileAttributeNormal, /*Wine:*/ FileAttributeArchive));
  EXPECT_EQ(Result(os, os.SetFileAttributesW(file, FileAttributeArchive)), Succeeds);
  EXPECT_EQ(os.GetFileAttributesW(file), FileAttributeArchive);
  EXPECT_EQ(Result(os, os.SetFileAttributesW(dir, FileAttributeNormal)), Succeeds);
  EXPECT_EQ(os.GetFileAttributesW(dir), FileAttributeDirectory);
}

void AttributesOfMissingPathsAndDirectories(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root();
  EXPECT_EQ(Result(os, os.GetFileAttributesW(root + u"missing.txt") != InvalidFileAttributes),
            Fails(ErrorFileNotFound));
  EXPECT_EQ(Result(os, os.GetFileAttributesW(root + u"gone\\missing.txt") != InvalidFileAttributes),
            Fails(ErrorPathNotFound));
  ASSERT_TRUE(os.CreateDirectoryW(root + u"dir"));
  const uint32_t attributes = os.GetFileAttributesW(root + u"dir");
  ASSERT_NE(attributes, InvalidFileAttributes);
  EXPECT_TRUE(attributes & FileAttributeDirectory);
  EXPECT_EQ(os.GetFileAttributesW(root + u"dir\\"), attributes);
}

// Masks match case-blind, "*" any run (many of them quickly), "?" one unit;
// outside a drive's root "." and ".." are entries too.
void SearchMasks(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root();
  for (const char16_t* name : {u"a.dll.UTMP", u"abc", u"aXbYc", u"b.uTMP.txt", u"x"})
    MakeFile(os, root + name);
  struct TCase {
    std::u16string Mask;
    std::vector<std::string> Names;
  } cases[] = {
      {u"*.uTMP", {"a.dll.UTMP"}},
      {u"a*b*c", {"aXbYc", "abc"}},
      {u"a?b?c", {"aXbYc"}},
      {u"*", {".", "..", "a.dll.UTMP", "aXbYc", "abc", "b.uTMP.txt", "x"}},
      {u"**x**", {"aXbYc", "b.uTMP.txt", "x"}},
      {u"?", {".", "x"}},
      {std::u16string(200, u'*') + u"q", {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(Search(os, root + c.Mask), c.Names) << U8(c.Mask);
}

// A search reads a small directory at its first call: names renamed away
// during the walk are still reported, new names are not.
void SearchAfterARename(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root();
  for (const char16_t* name : {u"a.uTMP", u"b.uTMP", u"c.uTMP", u"d.txt"})
    MakeFile(os, root + name);
  TFindData found;
  TFindHandle search(os.FindFirstFileW(root + u"*.uTMP", found));
  ASSERT_TRUE(search);
  std::vector<std::string> names{U8(FieldText(found.FileName))};
  for (const char16_t* name : {u"a", u"b", u"c"})
    ASSERT_TRUE(os.MoveFileW(root + name + u".uTMP", root + name));
  ASSERT_TRUE(os.MoveFileW(root + u"d.txt", root + u"d.uTMP"));
  while (os.FindNextFileW(search.Get(), found)) names.push_back(U8(FieldText(found.FileName)));
  EXPECT_EQ(Result(os, false), Fails(ErrorNoMoreFiles));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.uTMP", "b.uTMP", "c.uTMP"}));
}

// --- processes -------------------------------------------------------------------

void ProcessListing(TContractWorld& w) {
  TPlatform& os = w.Os();
  const uint32_t id = w.StartProgram(w.Root() + u"Contract Tool.exe");
  EXPECT_TRUE(IsListed(os, id, u"Contract Tool.exe"));
  {
    TProcessHandle process(os.OpenProcess(ProcessTerminate, false, id));
    ASSERT_TRUE(process) << "error " << os.GetLastError();
    EXPECT_TRUE(os.TerminateProcess(process.Get(), 0));
  }
  // Ending takes a moment on a real system.
  bool bListed = true;
  for (int i = 0; i < 500 && bListed; ++i) {
    bListed = IsListed(os, id, u"Contract Tool.exe");
    if (bListed) os.Sleep(10);
  }
  EXPECT_FALSE(bListed);
}

// --- code pages ------------------------------------------------------------------

// The lead bytes of the double-byte code pages, from the system's tables.
void LeadBytes(TContractWorld& w) {
  TPlatform& os = w.Os();
  struct TRange {
    uint8_t First, Last;
  };
  struct TCase {
    uint32_t CodePage;
    std::vector<TRange> Leads;
  } cases[] = {
      {932, {{0x81, 0x9F}, {0xE0, 0xFC}}},
      {936, {{0x81, 0xFE}}},
      {949, {{0x81, 0xFE}}},
      {950, {{0x81, 0xFE}}},
      {1252, {}},
      {CpUtf8, {}},
  };
  for (const TCase& c : cases) {
    std::string wrong;
    for (int b = 0; b < 256; ++b) {
      bool bLead = false;
      for (const TRange& r : c.Leads) bLead = bLead || (b >= r.First && b <= r.Last);
      if (os.IsDBCSLeadByteEx(c.CodePage, static_cast<uint8_t>(b)) != bLead)
        (wrong += ' ') += std::to_string(b);
    }
    EXPECT_EQ(wrong, "") << "code page " << c.CodePage;
  }
}

// The update run's marker: a named object lives while a handle to it is
// open; making it again gives a handle to it and says it existed; opening
// one that does not exist fails with ERROR_FILE_NOT_FOUND. Made plainly, or
// as the directory lock is (under a DACL that every level may wait under,
// with only the access a wait and a release need): either handle owns it
// and releases it.
void NamedMutexes(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string name = u"Local\\VelmorContract." + ToDecimal(os.GetCurrentProcessId());
  {
    TMutexHandle none(os.OpenMutexW(Synchronize, false, name));
    EXPECT_FALSE(none);
    EXPECT_EQ(os.GetLastError(), ErrorFileNotFound);
  }
  const std::function<THandleValue()> makers[] = {
      [&] { return os.CreateMutexW(false, name); },
      [&] { return os.CreateMutexExW(name, DirectoryLockAccess, DirectoryLockSecurity); },
  };
  for (const auto& make : makers) {
    TMutexHandle first(make());
    ASSERT_TRUE(first);
    EXPECT_NE(os.GetLastError(), ErrorAlreadyExists);
    TMutexHandle second(make());
    ASSERT_TRUE(second);
    EXPECT_EQ(os.GetLastError(), ErrorAlreadyExists);
    EXPECT_EQ(os.MsgWaitForMultipleObjects(second.Get(), 0), WaitObject0);
    EXPECT_TRUE(os.ReleaseMutex(second.Get()));
    TMutexHandle opened(os.OpenMutexW(Synchronize, false, name));
    EXPECT_TRUE(opened);
    first.Reset();
    second.Reset();
    opened.Reset();
    TMutexHandle gone(os.OpenMutexW(Synchronize, false, name));
    EXPECT_FALSE(gone);
    EXPECT_EQ(os.GetLastError(), ErrorFileNotFound);
  }
}

// A name that an object of another kind holds (here an event, as any
// program of the session could make one) is no mutex's: neither made nor
// opened, ERROR_INVALID_HANDLE.
void NamesHeldByAnotherKindOfObject(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string name = u"Local\\VelmorContract.Event." + ToDecimal(os.GetCurrentProcessId());
  w.HoldEvent(name);
  const std::function<THandleValue()> tries[] = {
      [&] { return os.CreateMutexW(false, name); },
      [&] { return os.CreateMutexExW(name, DirectoryLockAccess, DirectoryLockSecurity); },
      [&] { return os.OpenMutexW(Synchronize, false, name); },
  };
  for (const auto& attempt : tries) {
    TMutexHandle mutex(attempt());
    EXPECT_FALSE(mutex);
    EXPECT_EQ(os.GetLastError(), ErrorInvalidHandle);
  }
}

// The report's error texts: the system's text of a Windows error is on one
// line (the text's own line breaks are spaces); a code the system has no
// text for gives none.
void ErrorMessages(TContractWorld& w) {
  TPlatform& os = w.Os();
  for (const uint32_t error : {ErrorAccessDenied, 1400u}) {
    const std::u16string text = os.FormatMessageW(error);
    EXPECT_FALSE(text.empty()) << error;
    EXPECT_EQ(text.find_first_of(u"\r\n"), std::u16string::npos) << ToUtf8(text);
  }
  EXPECT_EQ(os.FormatMessageW(0x20001234u), u"");  // a code of no system's
}

// The files the run makes for itself (its record, a report, a shortcut):
// CREATE_NEW refuses a name that is taken; the new file has one name and is
// no reparse point; its flush succeeds; and it can be moved over an older
// file while its own handle, which lets others delete, stays open and
// writes on into it.
void FreshFileMovedOver(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root(), fresh = root + u"~fresh.new", old = root + u"old.txt";
  MakeFile(os, old, "old");
  TFileHandle taken(os.CreateFileW(old, GenericWrite, 0, CreateNew, FileAttributeNormal));
  EXPECT_EQ(Result(os, taken.IsValid()), Fails(ErrorFileExists));
  TFileHandle file(os.CreateFileW(fresh, GenericWrite, FileShareRead | FileShareDelete, CreateNew,
                                  FileAttributeNormal | FileFlagOpenReparsePoint));
  ASSERT_TRUE(file) << os.GetLastError();
  TFileInformation info;
  ASSERT_TRUE(os.GetFileInformationByHandle(file.Get(), info));
  EXPECT_EQ(info.NumberOfLinks, 1u);
  EXPECT_EQ(info.FileAttributes & FileAttributeReparsePoint, 0u);
  uint32_t written = 0;
  ASSERT_TRUE(os.WriteFile(file.Get(), "new", 3, written));
  EXPECT_TRUE(os.FlushFileBuffers(file.Get()));
  EXPECT_EQ(Result(os, os.MoveFileExW(fresh, old, MovefileReplaceExisting)), Succeeds);
  ASSERT_TRUE(os.WriteFile(file.Get(), " and more", 9, written));
  file.Reset();
  EXPECT_EQ(Content(os, old), "new and more");
  EXPECT_FALSE(Exists(os, fresh));
}

// A process that ends lets go of its files: the system closes every handle
// it still had open ("Terminating a process", Microsoft Learn: all kernel
// objects of the process are closed). A run cut off with its record open
// leaves the record to the next start so.
void AnEndedProcessLetsGoOfItsFiles(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string file = w.Root() + u"held.run";
  MakeFile(os, file);
  const uint32_t holder = w.StartHolder(file);
  ASSERT_NE(holder, 0u);
  const auto openForWriting = [&] {
    return TFileHandle(
        os.CreateFileW(file, GenericWrite, FileShareRead, OpenExisting, FileAttributeNormal));
  };
  EXPECT_EQ(Result(os, openForWriting().IsValid()), Fails(ErrorSharingViolation));
  {
    TProcessHandle process(os.OpenProcess(ProcessTerminate, false, holder));
    ASSERT_TRUE(process);
    ASSERT_TRUE(os.TerminateProcess(process.Get(), 1));
  }
  // The end is asynchronous: its handles close soon after the call returns.
  TFileHandle opened = openForWriting();
  for (int i = 0; i < 500 && !opened; ++i) {
    os.Sleep(10);
    opened = openForWriting();
  }
  EXPECT_TRUE(opened) << os.GetLastError();
}

// A path as the system resolves it: "." and ".." taken out; the long form of
// an existing file is its own name, and a missing one has none.
void FullAndLongPathNames(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root();
  MakeFile(os, root + u"Report.txt");
  EXPECT_EQ(U8(os.GetFullPathNameW(root + u"sub\\..\\.\\Report.txt")), U8(root + u"Report.txt"));
  EXPECT_EQ(AsciiLower(os.GetLongPathNameW(root + u"Report.txt")),
            AsciiLower(root + u"Report.txt"));
  EXPECT_EQ(os.GetLongPathNameW(root + u"missing.txt"), u"");
}

// --- tokens ------------------------------------------------------------------------

bool ElevationOf(TPlatform& os, THandleValue process, bool& bElevated) {
  THandleValue value = NullHandleValue;
  if (!os.OpenProcessToken(process, TokenQuery, value)) return false;
  TTokenHandle token(value);
  TTokenElevation elevation;
  if (!os.GetTokenInformation(token.Get(), TokenElevation, elevation)) return false;
  bElevated = elevation.TokenIsElevated != 0;
  return true;
}

// What the start at the user's level relies on: a token answers only to the
// access it was opened with; a process's token opens through a handle with
// query access, not with terminate access alone (Windows); a program started
// by this one runs at its level; there is no process behind no window.
void TokenAccessRights(TContractWorld& w) {
  TPlatform& os = w.Os();
  THandleValue value = NullHandleValue;
  ASSERT_TRUE(os.OpenProcessToken(os.GetCurrentProcess(), TokenDuplicate, value));
  TTokenHandle duplicateOnly(value);
  TTokenElevation elevation;
  EXPECT_EQ(Result(os, os.GetTokenInformation(duplicateOnly.Get(), TokenElevation, elevation)),
            Fails(ErrorAccessDenied));
  ASSERT_TRUE(os.OpenProcessToken(os.GetCurrentProcess(), TokenQuery, value));
  TTokenHandle queryOnly(value);
  EXPECT_EQ(Result(os, os.DuplicateTokenEx(queryOnly.Get(), TokenQuery, SecurityImpersonation,
                                           TokenPrimary, value)),
            Fails(ErrorAccessDenied));
  ASSERT_TRUE(os.DuplicateTokenEx(duplicateOnly.Get(), TokenQuery | TokenAssignPrimary,
                                  SecurityImpersonation, TokenPrimary, value));
  TTokenHandle primary(value);
  EXPECT_EQ(Result(os, os.GetTokenInformation(primary.Get(), TokenElevation, elevation)), Succeeds);

  const uint32_t id = w.StartProgram(w.Root() + u"Contract Shell.exe");
  TProcessHandle terminateOnly(os.OpenProcess(ProcessTerminate, false, id));
  ASSERT_TRUE(terminateOnly);
  // Wine opens the token through any process handle.
  const bool bOpened = os.OpenProcessToken(terminateOnly.Get(), TokenQuery, value);
  TTokenHandle throughTerminate(bOpened ? value : NullHandleValue);
  EXPECT_EQ(Result(os, bOpened), Expected(w, Fails(ErrorAccessDenied), Succeeds));
  TProcessHandle queryable(os.OpenProcess(ProcessQueryLimitedInformation, false, id));
  ASSERT_TRUE(queryable);
  bool bSelf = false, bStarted = true;
  ASSERT_TRUE(ElevationOf(os, os.GetCurrentProcess(), bSelf));
  ASSERT_TRUE(ElevationOf(os, queryable.Get(), bStarted));
  EXPECT_EQ(bStarted, bSelf);

  uint32_t processId = 1;
  EXPECT_EQ(os.GetWindowThreadProcessId(0, processId), 0u);
  EXPECT_EQ(os.GetLastError(), 1400u);  // ERROR_INVALID_WINDOW_HANDLE
  EXPECT_EQ(processId, 0u);
}

// A start with a token names its program's missing file as any start does,
// and leaves no handles.
void StartWithATokenOfAMissingProgram(TContractWorld& w) {
  TPlatform& os = w.Os();
  THandleValue value = NullHandleValue;
  ASSERT_TRUE(os.OpenProcessToken(os.GetCurrentProcess(), TokenQuery | TokenDuplicate, value));
  TTokenHandle own(value);
  ASSERT_TRUE(os.DuplicateTokenEx(own.Get(), TokenQuery | TokenDuplicate | TokenAssignPrimary,
                                  SecurityImpersonation, TokenPrimary, value));
  TTokenHandle primary(value);
  TProcessInformation started;
  EXPECT_EQ(Result(os, os.CreateProcessWithTokenW(primary.Get(), 0,
                                                  Quoted(w.Root() + u"missing.exe") + u" -x", 0,
                                                  {StartfUseshowwindow, SwShownormal}, started)),
            Fails(ErrorFileNotFound));
  EXPECT_EQ(started.Process, NullHandleValue);
  EXPECT_EQ(started.Thread, NullHandleValue);
}

// --- the table -------------------------------------------------------------------

// A directory where a file should be: renamed like a file, refused by
// DeleteFileW and by a move that would replace it.
void DirectoryInAFilesPlace(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root();
  ASSERT_TRUE(os.CreateDirectoryW(root + u"res.bin"));
  MakeFile(os, root + u"res.bin.uTMP");
  EXPECT_EQ(Result(os, os.MoveFileExW(root + u"res.bin.uTMP", root + u"res.bin",
                                      MovefileReplaceExisting)),
            Fails(ErrorAccessDenied));
  EXPECT_EQ(Result(os, os.MoveFileW(root + u"res.bin", root + u"res.bin.uOLD7")), Succeeds);
  EXPECT_EQ(os.GetFileAttributesW(root + u"res.bin.uOLD7") & FileAttributeDirectory,
            FileAttributeDirectory);
  EXPECT_EQ(Result(os, os.DeleteFileW(root + u"res.bin.uOLD7")), Fails(ErrorAccessDenied));
}

// A read-only file is refused by DeleteFileW ("DeleteFile", Microsoft's
// docs: "If the file is a read-only file, the function fails"); once the
// attribute is cleared it goes.
void DeleteReadOnly(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string path = w.Root() + u"readonly.zip";
  MakeFile(os, path, "old", FileAttributeReadonly);
  EXPECT_EQ(Result(os, os.DeleteFileW(path)), Fails(ErrorAccessDenied));
  EXPECT_EQ(Result(os, os.SetFileAttributesW(path, FileAttributeArchive)), Succeeds);
  EXPECT_EQ(Result(os, os.DeleteFileW(path)), Succeeds);
}

// A hard link is a second name of one file ("Hard Links and Junctions",
// Microsoft docs): its data and attributes are the file's, a name taken
// or on another volume refuses it, and a replacing move over one name
// leaves the other with the old file. A move of one name over another of
// the same file removes the moved name on Windows; Wine's rename finds
// the two the same and leaves both, so the updater never makes one.
void HardLinks(TContractWorld& w) {
  TPlatform& os = w.Os();
  const std::u16string root = w.Root(), file = root + u"lib.dll", link = file + u".uUNDO0";
  MakeFile(os, file, "old");
  EXPECT_EQ(Result(os, os.CreateHardLinkW(link, file)), Succeeds);
  EXPECT_EQ(Content(os, link), "old");
  {
    TFileHandle opened(os.CreateFileW(link, GenericRead, FileShareRead, OpenExisting, 0));
    TFileInformation info;
    ASSERT_TRUE(opened && os.GetFileInformationByHandle(opened.Get(), info));
    EXPECT_EQ(info.NumberOfLinks, 2u);
  }
  EXPECT_EQ(Result(os, os.SetFileAttributesW(file, FileAttributeHidden)), Succeeds);
  EXPECT_EQ(os.GetFileAttributesW(link) & FileAttributeHidden, FileAttributeHidden);
  EXPECT_EQ(Result(os, os.SetFileAttributesW(link, FileAttributeArchive)), Succeeds);
  EXPECT_EQ(Result(os, os.CreateHardLinkW(link, file)), Fails(ErrorAlreadyExists));
  EXPECT_EQ(Result(os, os.CreateHardLinkW(w.OtherDriveRoot() + u"lib.dll", file)),
            Fails(ErrorNotSameDevice));
  MakeFile(os, file + u".uTMP", "new");
  EXPECT_EQ(Result(os, os.MoveFileExW(file + u".uTMP", file, MovefileReplaceExisting)), Succeeds);
  EXPECT_EQ(Content(os, file), "new");
  EXPECT_EQ(Content(os, link), "old");
  EXPECT_EQ(Result(os, os.MoveFileW(link, file)), Fails(ErrorAlreadyExists));
  EXPECT_EQ(Result(os, os.DeleteFileW(file)), Succeeds);
  EXPECT_EQ(Result(os, os.MoveFileW(link, file)), Succeeds);
  EXPECT_EQ(Content(os, file), "old");
  const std::u16string second = file + u".uUNDO1";
  ASSERT_EQ(Result(os, os.CreateHardLinkW(second, file)), Succeeds);
  EXPECT_EQ(Result(os, os.MoveFileExW(second, file, MovefileReplaceExisting)), Succeeds);
  EXPECT_EQ(Exists(os, second), Expected(w, false, /*Wine:*/ true));
  EXPECT_EQ(Content(os, file), "old");
}

struct TRow {
  const char* Name;
  void (*Run)(TContractWorld&);
};

constexpr TRow Rows[] = {
    {"QueueReadSharing", QueueReadSharing},
    {"ArchiveReadSharing", ArchiveReadSharing},
    {"AttributesOnlyOpenSharing", AttributesOnlyOpenSharing},
    {"WaitProbeSharing", WaitProbeSharing},
    {"ExtractionWriteSharing", ExtractionWriteSharing},
    {"DeleteAndRenameNeedDeleteSharing", DeleteAndRenameNeedDeleteSharing},
    {"RunningImage", RunningImage},
    {"ReadOnlyRunningImage", ReadOnlyRunningImage},
    {"WriteOpenRefusals", WriteOpenRefusals},
    {"MoveFileExOverReadOnly", MoveFileExOverReadOnly},
    {"MoveFileExOverHiddenAndSystem", MoveFileExOverHiddenAndSystem},
    {"MoveFileExDirectoryOverFile", MoveFileExDirectoryOverFile},
    {"MovesOntoAnotherDrive", MovesOntoAnotherDrive},
    {"CreateAlwaysOverAttributes", CreateAlwaysOverAttributes},
    {"CopyFileOverAttributes", CopyFileOverAttributes},
    {"PendingDelete", PendingDelete},
    {"SetAttributesNormal", SetAttributesNormal},
    {"AttributesOfMissingPathsAndDirectories", AttributesOfMissingPathsAndDirectories},
    {"SearchMasks", SearchMasks},
    {"SearchAfterARename", SearchAfterARename},
    {"ProcessListing", ProcessListing},
    {"LeadBytes", LeadBytes},
    {"NamedMutexes", NamedMutexes},
    {"NamesHeldByAnotherKindOfObject", NamesHeldByAnotherKindOfObject},
    {"ErrorMessages", ErrorMessages},
    {"FreshFileMovedOver", FreshFileMovedOver},
    {"AnEndedProcessLetsGoOfItsFiles", AnEndedProcessLetsGoOfItsFiles},
    {"FullAndLongPathNames", FullAndLongPathNames},
    {"TokenAccessRights", TokenAccessRights},
    {"StartWithATokenOfAMissingProgram", StartWithATokenOfAMissingProgram},
    {"DirectoryInAFilesPlace", DirectoryInAFilesPlace},
    {"DeleteReadOnly", DeleteReadOnly},
    {"HardLinks", HardLinks},
};

void PrintTo(const TRow& row, std::ostream* out) { *out << row.Name; }

class PlatformContract : public ::testing::TestWithParam<std::tuple<TWorldFactory, TRow>> {};

TEST_P(PlatformContract, HoldsAsOnWindows) {
  std::unique_ptr<TContractWorld> world = std::get<0>(GetParam())();
  std::get<1>(GetParam()).Run(*world);
}

std::string RowName(const ::testing::TestParamInfo<PlatformContract::ParamType>& info) {
  return std::get<1>(info.param).Name;
}

// The fake, with a root on C: and one on E:.
class TFakeWorld : public TContractWorld {
 public:
  TPlatform& Os() override { return Fake; }
  bool IsWine() const override { return false; }
  bool IsRoot() const override { return false; }
  bool IsWindows() const override { return false; }
  std::u16string Root() override { return NewDirectory(u"C:\\Contract"); }
  std::u16string OtherDriveRoot() override { return NewDirectory(u"E:\\Contract"); }
  uint32_t StartProgram(const std::u16string& path) override {
    Fake.AddFile(path, "MZ");
    return Fake.StartProcess(path);
  }
  uint32_t StartHolder(const std::u16string& file) override {
    const uint32_t holder = StartProgram(Root() + u"holder.exe");
    Fake.HoldOpen(file, GenericRead, 0, holder);
    return holder;
  }
  void HoldEvent(const std::u16string& name) override {
    Fake.OtherKindsOfObjectElsewhere.push_back(name);
  }

 private:
  std::u16string NewDirectory(const std::u16string& base) {
    const std::u16string path = base + ToDecimal(++Made);
    Fake.AddDirectory(path);
    return path + u"\\";
  }
  fake::TFakePlatform Fake;
  int Made = 0;
};

std::unique_ptr<TContractWorld> MakeFakeWorld() { return std::make_unique<TFakeWorld>(); }

INSTANTIATE_TEST_SUITE_P(Fake, PlatformContract,
                         ::testing::Combine(::testing::Values(&MakeFakeWorld),
                                            ::testing::ValuesIn(Rows)),
                         RowName);
#ifdef _WIN32
INSTANTIATE_TEST_SUITE_P(Win32, PlatformContract,
                         ::testing::Combine(::testing::Values(&MakeWin32World),
                                            ::testing::ValuesIn(Rows)),
                         RowName);
#endif

}  // namespace
}  // namespace velmor::contract
