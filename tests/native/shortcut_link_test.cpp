#include "services/shortcuts/shortcut_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

#include "platform/errors.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/native/shortcut_fakes.h"

namespace velmor {
namespace {

using fake::TFakePlatform;
using fake::TFakeShortcut;

// The expected error text is compared whole. The two pairs of prime marks are written as escapes
// because they are easily mistaken for quotation marks.
constexpr char16_t ExtensionMessage[] = u"快捷方式的扩展名必须是 \u2032\u2032LNK\u2032\u2032!";

// Looks a call up by its bare name, while the log entries can carry arguments: "CoCreateInstance"
// finds "CoCreateInstance(CLSID_ShellLink)".
bool Called(const TFakePlatform& os, const std::string& name) {
  return !os.CallsNamed({name}).empty();
}

// One lookup of Key among a desktop's shortcuts, where Target is what the single planted shortcut
// points to. bPureFileName goes to the lookup unchanged, and bMatch stands for an expected count
// of 1 or 0.
struct TMatchCase {
  const char* Name;
  std::u16string Key;
  std::u16string Target;
  bool bPureFileName;
  bool bMatch;
};

// The target loses blanks and control characters at both ends, the key does not. So the pure key
// "main.exe " misses even the target "C:\App\main.exe ", which is compared as "main.exe". A pure
// lookup drops the directory from the key too: "C:\App\Main.EXE" finds "D:\Other\main.exe".
// Without it a bare "main.exe" is compared with the full path and finds nothing.
TEST(ShortcutLookup, MatchesTrimmedAsciiFoldedTargetsAgainstTheKeyAsGiven) {
  // The literal with \x01 is split in two because a hex escape takes in all hex digits that
  // follow, and the C of "C:\App" is one.
  const TMatchCase cases[] = {
      {"full key, same path", u"C:\\App\\main.exe", u"C:\\App\\main.exe", false, true},
      {"full key, other letter case", u"C:\\APP\\Main.EXE", u"c:\\app\\main.exe", false, true},
      {"full key, other directory", u"C:\\App\\main.exe", u"D:\\Other\\main.exe", false, false},
      {"pure key, other directory and case", u"C:\\App\\Main.EXE", u"D:\\Other\\main.exe", true,
       true},
      {"pure key, a bare file name", u"main.exe", u"D:\\Other\\main.exe", true, true},
      {"full key, a bare file name", u"main.exe", u"D:\\Other\\main.exe", false, false},
      {"pure key, other file name", u"C:\\App\\main.exe", u"C:\\App\\main2.exe", true, false},
      {"blanks and controls around the target", u"C:\\App\\main.exe",
       u" \t\x01"
       u"C:\\App\\main.exe\r\n ",
       false, true},
      {"blanks around a pure target", u"main.exe", u"  C:\\App\\main.exe\x1f", true, true},
      {"only ASCII letters fold", u"C:\\App\\\u00C4.exe", u"C:\\App\\\u00E4.exe", false, false},
      {"only ASCII letters fold, pure", u"\u00C4.exe", u"C:\\App\\\u00E4.exe", true, false},
      {"same non-ASCII letter", u"C:\\App\\\u00E4.EXE", u"C:\\App\\\u00E4.exe", false, true},
      {"a key with a trailing blank", u"C:\\App\\main.exe ", u"C:\\App\\main.exe", false, false},
      {"a pure key with a trailing blank", u"main.exe ", u"C:\\App\\main.exe ", true, false},
      {"a key with a leading blank", u" C:\\App\\main.exe", u"C:\\App\\main.exe", false, false},
  };
  for (const TMatchCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakePlatform os;
    const std::u16string link = os.UserDesktop + u"\\Main.lnk";
    os.AddShortcut(link, RichShortcut(c.Target));
    TShortcutLink store;
    TStringList list;
    EXPECT_EQ(store.GetFileUserDesktopLinkFileName(c.Key, list, c.bPureFileName), c.bMatch ? 1 : 0);
    EXPECT_EQ(list, c.bMatch ? TStringList{link} : TStringList{});
  }
}

// Of the seven entries three count: a.LNK and b.lnk, whose extension and target match in any
// letter case, and hidden.lnk, whose attributes do not matter. Another target, a .txt ending, a
// file that is no shortcut and a directory named like one are passed over. The result is expected
// in name order, although b.lnk was added before a.LNK.
TEST(ShortcutLookup, EmptiesTheListAndCountsWhatItFills) {
  TFakePlatform os;
  const std::u16string desktop = os.CommonDesktop + u"\\";
  os.AddShortcut(desktop + u"b.lnk", RichShortcut(u"C:\\App\\main.exe"));
  os.AddShortcut(desktop + u"a.LNK", RichShortcut(u"c:\\app\\MAIN.exe"));
  os.AddShortcut(desktop + u"c.lnk", RichShortcut(u"C:\\App\\other.exe"));
  os.AddShortcut(desktop + u"main.lnk.txt", RichShortcut(u"C:\\App\\main.exe"));
  os.AddFile(desktop + u"broken.lnk", "not a shortcut");
  os.AddDirectory(desktop + u"folder.lnk");
  os.AddShortcut(desktop + u"hidden.lnk", RichShortcut(u"C:\\App\\main.exe"));
  os.SetFileAttributesW(desktop + u"hidden.lnk", FileAttributeHidden | FileAttributeSystem);
  TShortcutLink store;

  // An entry is already there, so a lookup that appended would give four entries instead of three.
  TStringList list{u"left over"};
  EXPECT_EQ(store.GetFileCommonDesktopLinkFileName(u"C:\\App\\main.exe", list, false), 3);
  EXPECT_EQ(list, (TStringList{desktop + u"a.LNK", desktop + u"b.lnk", desktop + u"hidden.lnk"}));
  // The user's desktop is another directory: it does not exist here.
  EXPECT_EQ(store.GetFileUserDesktopLinkFileName(u"C:\\App\\main.exe", list, false), 0);
  EXPECT_TRUE(list.empty());

  // The lookup before this one left the list empty, so it needs an entry again to show that a
  // search without a match clears it too.
  list = {u"left over"};
  EXPECT_EQ(store.GetFileCommonDesktopLinkFileName(u"C:\\App\\none.exe", list, false), 0);
  EXPECT_TRUE(list.empty());
}

// The lookup treats a missing shell link object as a shortcut that does not match and returns 0,
// whereas ReadShortcutFile raises a TRunError for it.
TEST(ShortcutLookup, SkipsEveryShortcutWhenNoShellLinkObjectCanBeMade) {
  TFakePlatform os;
  os.AddShortcut(os.UserDesktop + u"\\Main.lnk", RichShortcut(u"C:\\App\\main.exe"));
  os.bShellLinkAvailable = false;
  TShortcutLink store;
  TStringList list{u"left over"};
  EXPECT_EQ(store.GetFileUserDesktopLinkFileName(u"C:\\App\\main.exe", list, false), 0);
  EXPECT_TRUE(list.empty());
  // Shows that the search did reach the shortcut. Without this check a desktop that was never
  // searched would pass as well.
  EXPECT_TRUE(Called(os, "CoCreateInstance"));
}

TEST(ShortcutLookup, SkipsAShortcutWhoseExaminationFailsWithAnyError) {
  const std::pair<const char*, std::function<void()>> failures[] = {
      {"out of memory", [] { throw std::bad_alloc(); }},
      {"a length error", [] { throw std::length_error("too long"); }},
      {"a runtime error", [] { throw std::runtime_error("failed"); }},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.first);
    TFakePlatform os;
    const std::u16string desktop = os.UserDesktop + u"\\";
    for (const char16_t* name : {u"a.lnk", u"b.lnk", u"c.lnk"})
      os.AddShortcut(desktop + name, RichShortcut(u"C:\\App\\main.exe"));
    // Has to equal the recorded text of the call, the open mode 0 included. If it differed,
    // nothing would be thrown and the count would be 3.
    const std::string failing = "ShellLink.Load(" + ToUtf8(desktop) + "b.lnk, 0)";
    os.OnCall = [&](const std::string& call) {
      if (call == failing) failure.second();
    };
    TShortcutLink store;
    TStringList list;
    EXPECT_EQ(store.GetFileUserDesktopLinkFileName(u"C:\\App\\main.exe", list, false), 2);
    EXPECT_EQ(list, (TStringList{desktop + u"a.lnk", desktop + u"c.lnk"}));
  }
}

// An empty directory joined with a backslash and a mask would name the root of the current drive.
// The count alone could not show such a search, as nothing is planted there, so the test also
// checks that no search was started.
TEST(ShortcutLookup, AnUnresolvedDesktopIsNotSearchedAtTheDriveRoot) {
  TFakePlatform os;
  // Cleared before the store is made, since the next check reads the directory from the store's
  // own field.
  os.UserDesktop.clear();
  TShortcutLink store;
  EXPECT_EQ(FieldText(store.UserDesktopDirectory), u"");
  TStringList list{u"left over"};
  EXPECT_EQ(store.GetFileUserDesktopLinkFileName(u"main.exe", list, true), 0);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(Called(os, "FindFirstFileW"));
}

// CollectFiles differs from the lookups in two ways: it keeps what the list already holds, and it
// goes by the name alone, so hidden files and directories are taken as well. A directory that does
// not exist counts as success and adds nothing.
TEST(CollectFiles, AppendsEveryEntryTheMaskMatches) {
  TFakePlatform os;
  os.AddShortcut(u"C:\\D\\a.lnk", {});
  os.AddFile(u"C:\\D\\h.lnk", "", FileAttributeHidden | FileAttributeReadonly);
  os.AddDirectory(u"C:\\D\\s.lnk");
  os.AddFile(u"C:\\D\\x.txt");
  TStringList list{u"kept"};
  EXPECT_TRUE(CollectFiles(u"C:\\D\\", u"*.lnk", list));
  EXPECT_EQ(list, (TStringList{u"kept", u"C:\\D\\a.lnk", u"C:\\D\\h.lnk", u"C:\\D\\s.lnk"}));
  EXPECT_TRUE(CollectFiles(u"C:\\Missing\\", u"*.lnk", list));
  EXPECT_EQ(list.size(), 4u);
  // Two searches were started, but the one in the missing directory got no handle to close: 2 = 1
  // + 1. A leaked handle or a close of the failed search would break the balance.
  EXPECT_EQ(os.CallsNamed({"FindFirstFileW"}).size(), os.CallsNamed({"FindClose"}).size() + 1);
}

TEST(ReadShortcutFile, FillsEveryFieldOfTheRecord) {
  TFakePlatform os;
  const TFakeShortcut link = RichShortcut(u"C:\\App\\main.exe");
  os.AddShortcut(u"C:\\D\\Main.lnk", link);
  TLINK_FILE_INFO info;
  ASSERT_TRUE(ReadShortcutFile(u"C:\\D\\Main.lnk", info));
  EXPECT_EQ(FieldText(info.Filename), link.Path);
  EXPECT_EQ(FieldText(info.WorkDirectory), link.WorkingDirectory);
  EXPECT_EQ(FieldText(info.IconLocation), link.IconLocation);
  EXPECT_EQ(info.IconIndex, link.IconIndex);
  EXPECT_EQ(FieldText(info.Arguments), link.Arguments);
  EXPECT_EQ(FieldText(info.Description), link.Description);
  EXPECT_EQ(info.ShowState, link.ShowCmd);
  EXPECT_EQ(info.HotKey, link.Hotkey);
  // The record has two members with no counterpart in the planted shortcut. They come back null
  // and empty.
  EXPECT_EQ(info.ItemIDList, nullptr);
  EXPECT_EQ(FieldText(info.RelativePath), u"");
}

// 300 characters are more than any of these fields takes. Filename has 261 elements, so 260
// letters and the NUL fit. The limits are not all alike, so one shared length would not do for the
// five fields.
TEST(ReadShortcutFile, CutsLongValuesToTheirFieldsWithTheirNul) {
  TFakePlatform os;
  TFakeShortcut link;
  link.Path = std::u16string(300, u'p');
  link.WorkingDirectory = std::u16string(300, u'w');
  link.IconLocation = std::u16string(300, u'i');
  link.Arguments = std::u16string(300, u'a');
  link.Description = std::u16string(300, u'd');
  os.AddShortcut(u"C:\\D\\Long.lnk", link);
  TLINK_FILE_INFO info;
  ASSERT_TRUE(ReadShortcutFile(u"C:\\D\\Long.lnk", info));
  // Each field holds only its own letter: nothing ran into the next field.
  EXPECT_EQ(FieldText(info.Filename), std::u16string(260, u'p'));
  EXPECT_EQ(FieldText(info.WorkDirectory), std::u16string(259, u'w'));
  EXPECT_EQ(FieldText(info.IconLocation), std::u16string(259, u'i'));
  EXPECT_EQ(FieldText(info.Arguments), std::u16string(260, u'a'));
  EXPECT_EQ(FieldText(info.Description), std::u16string(256, u'd'));
  EXPECT_EQ(info.ItemIDList, nullptr);
  EXPECT_EQ(FieldText(info.RelativePath), u"");
}

// Puts values into the record that a read must not leave behind. The two text fields are filled to
// their last element, so not even a NUL remains from before.
void FillWithGarbage(TLINK_FILE_INFO& info) {
  std::fill(std::begin(info.Filename), std::end(info.Filename), u'x');
  std::fill(std::begin(info.Arguments), std::end(info.Arguments), u'x');
  info.IconIndex = info.ShowState = 9;
  info.HotKey = 9;
}

// Checks the same members that FillWithGarbage sets, so a record that the read did not touch fails
// here.
void ExpectZeroed(const TLINK_FILE_INFO& info) {
  EXPECT_EQ(FieldText(info.Filename), u"");
  EXPECT_EQ(FieldText(info.Arguments), u"");
  EXPECT_EQ(info.IconIndex, 0);
  EXPECT_EQ(info.ShowState, 0);
  EXPECT_EQ(info.HotKey, 0);
}

// Both kinds of failure leave a zeroed record, but they are reported differently: a path that does
// not load returns false, a missing shell link object raises.
TEST(ReadShortcutFile, ZeroesTheRecordWhenTheFileDoesNotLoadOrNoObjectCanBeMade) {
  TFakePlatform os;
  os.AddFile(u"C:\\D\\broken.lnk", "not a shortcut");
  TLINK_FILE_INFO info;
  // A file with other content, a path with no file and a directory. The garbage is put back for
  // each path, or the zeroes of the first read would stand in for those of the next.
  for (const char16_t* path : {u"C:\\D\\broken.lnk", u"C:\\D\\missing.lnk", u"C:\\D"}) {
    FillWithGarbage(info);
    EXPECT_FALSE(ReadShortcutFile(path, info));
    ExpectZeroed(info);
  }

  // This shortcut would load, so the error can come only from the missing object.
  os.AddShortcut(u"C:\\D\\Main.lnk", RichShortcut(u"C:\\App\\main.exe"));
  os.bShellLinkAvailable = false;
  FillWithGarbage(info);
  try {
    ReadShortcutFile(u"C:\\D\\Main.lnk", info);
    // Reached only when nothing was thrown. Without it the test would pass even if the call just
    // returned.
    ADD_FAILURE() << "no error raised";
  } catch (const TRunError& error) {
    EXPECT_EQ(error.Kind(), TErrorKind::ekShellLink);
  }
  // The caller's record is cleared even though the call ended with an exception.
  ExpectZeroed(info);
}

// C:\\D\\Main.lnk made as link, and its record read and pointed at the updater.
TLINK_FILE_INFO AtTheUpdater(TFakePlatform& os, const TFakeShortcut& link) {
  os.AddShortcut(u"C:\\D\\Main.lnk", link);
  TLINK_FILE_INFO info;
  EXPECT_TRUE(ReadShortcutFile(u"C:\\D\\Main.lnk", info));
  SetFieldText(info.Filename, u"C:\\Velmor\\VelmorUpdater.exe");
  return info;
}

TEST(WriteShortcutFile, ChangesOnlyWhatTheRecordChanged) {
  TFakePlatform os;
  const TFakeShortcut link = RichShortcut(u"C:\\App\\main.exe");
  const TLINK_FILE_INFO info = AtTheUpdater(os, link);
  os.Calls.clear();
  EXPECT_TRUE(WriteShortcutFile(u"C:\\D\\Main.lnk", info));

  // The show command too.
  ExpectOnlyTargetChanged(os, u"C:\\D\\Main.lnk", u"C:\\Velmor\\VelmorUpdater.exe", link);
  EXPECT_EQ(os.CallsNamed({"ShellLink.Load", "ShellLink.Save"}),
            (std::vector<std::string>{
                "ShellLink.Load(C:\\D\\Main.lnk, 0)",
                "ShellLink.Save(C:\\D\\Main.lnk.0b30557a9fc4e90e33587da2c7ec1136.new, FALSE)"}));
  // Saved beside the old one and moved over it: a kill leaves one whole.
  EXPECT_EQ(
      os.CallsNamed({"MoveFileExW"}),
      (std::vector<std::string>{
          "MoveFileExW(C:\\D\\Main.lnk.0b30557a9fc4e90e33587da2c7ec1136.new, C:\\D\\Main.lnk, "
          "MOVEFILE_REPLACE_EXISTING)"}));
  EXPECT_EQ(os.List(u"C:\\D"), (std::vector<std::u16string>{u"Main.lnk"}));
}

// Another program reading the shortcut (the shell for its icon) holds it
// without delete sharing for a moment, and the system refuses to replace a
// file held open: the move is tried again for about a second, then given up
// with nothing left beside the old shortcut.
TEST(WriteShortcutFile, TriesTheMoveAgainWhileAnotherProgramReadsTheShortcut) {
  for (const int releasedAtSleep : {3, 0}) {  // 0: held for good
    TFakePlatform os;
    const TFakeShortcut link = RichShortcut(u"C:\\App\\main.exe");
    const TLINK_FILE_INFO info = AtTheUpdater(os, link);
    const THandleValue reader =
        os.HoldOpen(u"C:\\D\\Main.lnk", GenericRead, FileShareRead | FileShareWrite);
    int sleeps = 0;
    os.OnSleep = [&](uint32_t) {
      if (++sleeps == releasedAtSleep) os.CloseHeld(reader);
    };
    EXPECT_EQ(WriteShortcutFile(u"C:\\D\\Main.lnk", info), releasedAtSleep != 0);
    if (releasedAtSleep != 0) {
      EXPECT_EQ(sleeps, releasedAtSleep);
      ExpectOnlyTargetChanged(os, u"C:\\D\\Main.lnk", u"C:\\Velmor\\VelmorUpdater.exe", link);
    } else {
      EXPECT_EQ(os.CallsNamed({"MoveFileExW"}).size(), 20u);
      EXPECT_EQ(os.Shortcut(u"C:\\D\\Main.lnk")->Path, u"C:\\App\\main.exe");
    }
    EXPECT_EQ(os.List(u"C:\\D"), (std::vector<std::u16string>{u"Main.lnk"}));
  }
}

// A fresh copy that could not be moved over the shortcut goes; its removal refused is tried
// again for about a second, and one refused throughout goes with the shortcut's next write.
TEST(WriteShortcutFile, RemovesAFreshCopyThatDidNotMoveTryingTheRemovalAgain) {
  const std::string fresh = "C:\\D\\Main.lnk.0b30557a9fc4e90e33587da2c7ec1136.new";
  for (const bool bAlways : {false, true}) {
    SCOPED_TRACE(bAlways ? "the removal always fails" : "the removal fails once");
    TFakePlatform os;
    const TFakeShortcut link = RichShortcut(u"C:\\App\\main.exe");
    const TLINK_FILE_INFO info = AtTheUpdater(os, link);
    int removals = 0;
    os.FailCall = [&](const std::string& call) -> uint32_t {
      if (call.starts_with("MoveFileExW(" + fresh)) return ErrorPathNotFound;
      return call == "DeleteFileW(" + fresh + ")" && (bAlways || removals++ == 0)
                 ? ErrorSharingViolation
                 : 0;
    };
    EXPECT_FALSE(WriteShortcutFile(u"C:\\D\\Main.lnk", info));
    EXPECT_EQ(os.Shortcut(u"C:\\D\\Main.lnk")->Path, u"C:\\App\\main.exe");
    EXPECT_EQ(os.List(u"C:\\D").size(), bAlways ? 2u : 1u);
    os.FailCall = nullptr;
    if (bAlways) {
      EXPECT_TRUE(WriteShortcutFile(u"C:\\D\\Main.lnk", info));
    }
    EXPECT_EQ(os.List(u"C:\\D"), (std::vector<std::u16string>{u"Main.lnk"}));
  }
}

// The new values all differ from those of RichShortcut, so a property that the write skipped would
// read back as the old one. The negative icon index has to keep its sign.
TEST(WriteShortcutFile, SetsEveryPropertyFromTheRecord) {
  TFakePlatform os;
  os.AddShortcut(u"C:\\D\\Main.lnk", RichShortcut(u"C:\\App\\main.exe"));
  TLINK_FILE_INFO info = {};
  SetFieldText(info.Filename, u"C:\\New\\new.exe");
  SetFieldText(info.WorkDirectory, u"C:\\New\\");
  SetFieldText(info.IconLocation, u"C:\\New\\new.ico");
  info.IconIndex = -4;
  SetFieldText(info.Arguments, u"--new");
  SetFieldText(info.Description, u"New one");
  info.ShowState = 3;
  info.HotKey = 0x0278;
  EXPECT_TRUE(WriteShortcutFile(u"C:\\D\\Main.lnk", info));
  TLINK_FILE_INFO back;
  ASSERT_TRUE(ReadShortcutFile(u"C:\\D\\Main.lnk", back));
  EXPECT_EQ(FieldText(back.Filename), FieldText(info.Filename));
  EXPECT_EQ(FieldText(back.WorkDirectory), FieldText(info.WorkDirectory));
  EXPECT_EQ(FieldText(back.IconLocation), FieldText(info.IconLocation));
  EXPECT_EQ(back.IconIndex, info.IconIndex);
  EXPECT_EQ(FieldText(back.Arguments), FieldText(info.Arguments));
  EXPECT_EQ(FieldText(back.Description), FieldText(info.Description));
  EXPECT_EQ(back.ShowState, info.ShowState);
  EXPECT_EQ(back.HotKey, info.HotKey);
}

// WriteShortcutFile changes shortcuts but does not create them. When the load fails it returns
// false before any save, so no file appears and a file with other content keeps it.
TEST(WriteShortcutFile, WritesNothingWhereNoShortcutLoads) {
  TFakePlatform os;
  os.AddFile(u"C:\\D\\broken.lnk", "not a shortcut");
  TLINK_FILE_INFO info = {};
  SetFieldText(info.Filename, u"C:\\App\\main.exe");
  EXPECT_FALSE(WriteShortcutFile(u"C:\\D\\missing.lnk", info));
  EXPECT_FALSE(WriteShortcutFile(u"C:\\D\\broken.lnk", info));
  EXPECT_FALSE(os.Exists(u"C:\\D\\missing.lnk"));
  EXPECT_EQ(os.Content(u"C:\\D\\broken.lnk"), "not a shortcut");
  EXPECT_FALSE(Called(os, "ShellLink.Save"));
}

// All 261 elements of Filename are letters, with no NUL to stop at. The write has to end at the
// field's edge: the path gets 261 letters, not 260, and nothing of the fields behind it.
TEST(WriteShortcutFile, TakesAFieldWithoutItsNulWholeAndNoFurther) {
  TFakePlatform os;
  os.AddShortcut(u"C:\\D\\Main.lnk", RichShortcut(u"C:\\App\\main.exe"));
  TLINK_FILE_INFO info = {};
  std::fill(std::begin(info.Filename), std::end(info.Filename), u'f');
  SetFieldText(info.WorkDirectory, u"C:\\Work");
  EXPECT_TRUE(WriteShortcutFile(u"C:\\D\\Main.lnk", info));
  EXPECT_EQ(os.Shortcut(u"C:\\D\\Main.lnk")->Path, std::u16string(261, u'f'));
  EXPECT_EQ(os.Shortcut(u"C:\\D\\Main.lnk")->WorkingDirectory, u"C:\\Work");
}

struct TExtensionCase {
  std::u16string LinkPath;
  bool bAccepted;
};

// What counts is the end of the last path component, in any letter case. "App.lnk.bak" ends in
// another extension, "dir.lnk\App" has the right one on the directory alone, and in
// "App.lnk:stream" the stream name follows it.
TEST(CreateShortcutFile, AcceptsOnlyTheLnkExtensionBeforeAnyComWork) {
  const TExtensionCase cases[] = {
      {u"C:\\D\\App.lnk", true}, {u"C:\\D\\App.Lnk", true},       {u"C:\\D\\App.lnk.bak", false},
      {u"C:\\D\\App", false},    {u"C:\\D\\dir.lnk\\App", false}, {u"C:\\D\\App.lnk:stream", false},
  };
  for (const TExtensionCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.LinkPath));
    TFakePlatform os;
    // The directory exists, so "dir.lnk\App" is refused for its extension and not for a missing
    // directory.
    os.AddDirectory(u"C:\\D\\dir.lnk");
    if (c.bAccepted) {
      EXPECT_TRUE(CreateShortcutFile(u"C:\\App\\main.exe", u"", c.LinkPath, u""));
      EXPECT_EQ(os.Shortcut(c.LinkPath)->Path, u"C:\\App\\main.exe");
      continue;
    }
    try {
      CreateShortcutFile(u"C:\\App\\main.exe", u"", c.LinkPath, u"");
      ADD_FAILURE() << "no error raised";
    } catch (const TRunError& error) {
      EXPECT_EQ(error.Kind(), TErrorKind::ekShortcutName);
      EXPECT_EQ(error.Message(), ExtensionMessage);
    }
    EXPECT_FALSE(os.Exists(c.LinkPath));
    // The name is checked first, so a refused call leaves no OLE initialization to undo and makes
    // no object.
    EXPECT_FALSE(Called(os, "OleInitialize"));
    EXPECT_FALSE(Called(os, "CoCreateInstance"));
  }
}

// The working directory is the program path up to and including its last backslash or colon:
// "C:\App\bin\run.exe" gives "C:\App\bin\", "D:run.exe" gives "D:", and a bare name gives an empty
// one.
TEST(CreateShortcutFile, StoresTheProgramsDirectoryWithItsBackslashAsWorkingDirectory) {
  const struct {
    std::u16string Program, WorkingDirectory;
  } cases[] = {
      {u"C:\\App\\bin\\run.exe", u"C:\\App\\bin\\"},
      {u"D:run.exe", u"D:"},
      {u"run.exe", u""},
  };
  for (const auto& c : cases) {
    TFakePlatform os;
    // Replaced, not merged: nothing of the old shortcut is left.
    os.AddShortcut(u"C:\\D\\Run.lnk", RichShortcut(u"C:\\Old\\old.exe"));
    EXPECT_TRUE(CreateShortcutFile(c.Program, u"-a b", u"C:\\D\\Run.lnk", u"Runs it"));
    const auto link = os.Shortcut(u"C:\\D\\Run.lnk");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->Path, c.Program);
    EXPECT_EQ(link->WorkingDirectory, c.WorkingDirectory);
    EXPECT_EQ(link->Arguments, u"-a b");
    EXPECT_EQ(link->Description, u"Runs it");
    EXPECT_EQ(link->IconLocation, u"");
    // The old shortcut had 7 here and a hotkey. 1 and 0 show that the new one started from a fresh
    // object and did not load the file first.
    EXPECT_EQ(link->ShowCmd, 1);
    EXPECT_EQ(link->Hotkey, 0);
  }
}

TEST(CreateShortcutFile, BalancesItsOleInitializeAlsoWhenItRaises) {
  TFakePlatform os;
  os.AddDirectory(u"C:\\D");
  os.OleInitialize();  // the program's own, at start-up
  EXPECT_TRUE(CreateShortcutFile(u"C:\\App\\main.exe", u"", u"C:\\D\\App.lnk", u""));
  EXPECT_EQ(os.CallsNamed({"OleInitialize", "CoCreateInstance", "ShellLink.Save",
                           "ShellLink.Release", "OleUninitialize"}),
            (std::vector<std::string>{
                "OleInitialize", "OleInitialize", "CoCreateInstance(CLSID_ShellLink)",
                "ShellLink.Save(C:\\D\\App.lnk.0b30557a9fc4e90e33587da2c7ec1136.new, FALSE)",
                "ShellLink.Release", "OleUninitialize"}));
  EXPECT_EQ(os.OleInitializeCount, 1);

  os.bShellLinkAvailable = false;
  EXPECT_THROW(CreateShortcutFile(u"C:\\App\\main.exe", u"", u"C:\\D\\App2.lnk", u""), TRunError);
  EXPECT_EQ(os.OleInitializeCount, 1);
  EXPECT_FALSE(os.Exists(u"C:\\D\\App2.lnk"));
}

}  // namespace
}  // namespace velmor
