#include "services/shortcuts/shortcut_link.h"

#include <memory>
#include <utility>

#include "platform/errors.h"
#include "platform/fresh_name.h"
#include "platform/handles.h"
#include "platform/text.h"

namespace velmor {

namespace {

constexpr char16_t LinkMask[] = u"*.lnk";

bool Failed(int32_t result) { return result < 0; }

std::unique_ptr<TShellLinkObject> MakeShellLink() {
  TShellLinkFailure failure = TShellLinkFailure::slNone;
  std::unique_ptr<TShellLinkObject> link = Platform().CreateShellLink(failure);
  if (link) return link;
  switch (failure) {
    case TShellLinkFailure::slNoPersistFile:
      throw TRunError(TErrorKind::ekShellLink,
                      u"The shell's link object does not offer IPersistFile.");
    case TShellLinkFailure::slNoShellLink:
      throw TRunError(TErrorKind::ekShellLink,
                      u"The shell's link object does not offer IShellLinkW.");
    default:
      throw TRunError(TErrorKind::ekShellLink, u"The shell's link object cannot be created.");
  }
}

// Balances a successful OleInitialize on every way out; a failed one is not
// ours to undo.
class TOleScope {
 public:
  TOleScope() : bInitialized(!Failed(Platform().OleInitialize())) {}
  TOleScope(const TOleScope&) = delete;
  TOleScope& operator=(const TOleScope&) = delete;
  ~TOleScope() {
    if (bInitialized) Platform().OleUninitialize();
  }

 private:
  bool bInitialized;
};

// A field's size as the shell's count argument; the fields are far below INT_MAX.
template <std::size_t N>
constexpr int Capacity(const char16_t (&)[N]) {
  return static_cast<int>(N);
}

// The copies that a save cut off left beside linkPath: linkPath + "." + 32
// hexadecimal digits + ".new", and nothing that merely resembles one.
void RemoveLeftNewCopies(const std::u16string& linkPath) {
  const std::u16string directory = ExtractFileDir(linkPath);
  const std::u16string prefix = AsciiLower(ExtractFileName(linkPath) + u".");
  TStringList left;
  CollectFiles(directory, ExtractFileName(linkPath) + u".*.new", left);
  for (const std::u16string& path : left) {
    const std::u16string name = AsciiLower(ExtractFileName(path));
    if (name.size() == prefix.size() + 32 + 4 && name.starts_with(prefix) &&
        name.find_first_not_of(u"0123456789abcdef", prefix.size()) == prefix.size() + 32)
      Platform().DeleteFileW(path);
  }
}

// A shortcut is read now and then by other programs (the shell for its icon,
// a scanner), which opens it without delete sharing and so refuses a move
// over it for that moment: the move is tried again for about a second.
bool MoveOver(const std::u16string& fresh, const std::u16string& linkPath) {
  TPlatform& os = Platform();
  return TryForAboutASecond(
      [&] { return os.MoveFileExW(fresh, linkPath, MovefileReplaceExisting); },
      [&] {
        const uint32_t error = os.GetLastError();
        return error == ErrorSharingViolation || error == ErrorAccessDenied;
      });
}

// Saved under a name nobody can guess beside linkPath, then moved over it: a
// run killed meanwhile leaves the old shortcut or the new one, never half of
// one, and a link planted at linkPath is replaced, not followed. False when
// the save or the move fails; the new file is removed then, and one that
// still stands goes with the shortcut's next write.
bool SaveBesideAndMoveOver(TShellLinkObject& link, const std::u16string& linkPath) {
  RemoveLeftNewCopies(linkPath);
  const std::u16string random = UnpredictableHex();
  if (random.empty()) return false;
  const std::u16string fresh = linkPath + u"." + random + u".new";
  if (!Failed(link.Save(fresh, false)) && MoveOver(fresh, linkPath)) return true;
  RemoveFreshFile(fresh);
  return false;
}

}  // namespace

bool CollectFiles(const std::u16string& directory, const std::u16string& mask, TStringList& list) {
  TFindData found;
  TFindHandle search(Platform().FindFirstFileW(directory + mask, found));
  if (search) {
    do {
      list.push_back(directory + FieldText(found.FileName));
    } while (Platform().FindNextFileW(search.Get(), found));
  }
  return true;
}

bool ReadShortcutFile(const std::u16string& linkPath, TLINK_FILE_INFO& info) {
  info = TLINK_FILE_INFO{};
  std::unique_ptr<TShellLinkObject> link = MakeShellLink();
  if (Failed(link->Load(linkPath, StgmRead))) return false;
  // Each capacity stays within its field, so the shell cuts a longer value.
  link->GetPath(info.Filename, Capacity(info.Filename), SlgpUncPriority);
  link->GetWorkingDirectory(info.WorkDirectory, MaxPath);
  link->GetIconLocation(info.IconLocation, MaxPath, info.IconIndex);
  link->GetArguments(info.Arguments, Capacity(info.Arguments));
  link->GetDescription(info.Description, Capacity(info.Description));
  link->GetShowCmd(info.ShowState);
  link->GetHotkey(info.HotKey);
  return true;
}

bool WriteShortcutFile(const std::u16string& linkPath, const TLINK_FILE_INFO& info) {
  std::unique_ptr<TShellLinkObject> link = MakeShellLink();
  // Loaded first, so that whatever the shortcut holds beyond the record
  // survives; a file that does not load is not ours to create.
  if (Failed(link->Load(linkPath, StgmRead))) return false;
  // A field without its NUL is taken whole and no further.
  link->SetPath(FieldText(info.Filename).c_str());
  link->SetWorkingDirectory(FieldText(info.WorkDirectory).c_str());
  link->SetIconLocation(FieldText(info.IconLocation).c_str(), info.IconIndex);
  link->SetArguments(FieldText(info.Arguments).c_str());
  link->SetDescription(FieldText(info.Description).c_str());
  link->SetShowCmd(info.ShowState);
  link->SetHotkey(info.HotKey);
  return SaveBesideAndMoveOver(*link, linkPath);
}

bool IsShortcutFileName(const std::u16string& linkPath) {
  return AsciiUpper(ExtractFileExt(linkPath)) == u".LNK";
}

bool CreateShortcutFile(const std::u16string& programPath, const std::u16string& arguments,
                        const std::u16string& linkPath, const std::u16string& description) {
  if (!IsShortcutFileName(linkPath))
    throw TRunError(TErrorKind::ekShortcutName, u"快捷方式的扩展名必须是 ′′LNK′′!");
  TOleScope ole;
  // Declared after the scope: the interfaces go before the OLE pair closes.
  std::unique_ptr<TShellLinkObject> link = MakeShellLink();
  link->SetPath(programPath.c_str());
  link->SetArguments(arguments.c_str());
  link->SetWorkingDirectory(ExtractFileDir(programPath).c_str());
  link->SetDescription(description.c_str());
  return SaveBesideAndMoveOver(*link, linkPath);
}

TShortcutLink::TShortcutLink() {
  ResolveFolder(CsidlDesktopDirectory, UserDesktopDirectory);
  ResolveFolder(CsidlCommonDesktopDirectory, CommonDesktopDirectory);
}

// A folder that cannot be resolved leaves its field empty.
void TShortcutLink::ResolveFolder(int csidl, char16_t (&directory)[261]) {
  Platform().SHGetSpecialFolderLocation(csidl, PIDL);
  TItemIdList idList(std::exchange(PIDL, NullHandleValue));  // freed once its path is taken
  char16_t path[MaxPath + 1] = {};
  if (idList && Platform().SHGetPathFromIDListW(idList.Get(), path))
    SetFieldText(directory, FieldText(path));
}

bool TShortcutLink::CreateDesktopLink(const std::u16string& ProgramPathFullName,
                                      const std::u16string& ProgramArg,
                                      const std::u16string& LinkPathFullName,
                                      const std::u16string& LinkDescr) {
  return CreateShortcutFile(ProgramPathFullName, ProgramArg, LinkPathFullName, LinkDescr);
}

int TShortcutLink::GetFileUserDesktopLinkFileName(const std::u16string& FileFullname,
                                                  TStringList& StrFileList, bool bPureFileName) {
  return FindLinksByTarget(UserDesktopDirectory, FileFullname, StrFileList, bPureFileName);
}

int TShortcutLink::GetFileCommonDesktopLinkFileName(const std::u16string& FileFullname,
                                                    TStringList& StrFileList, bool bPureFileName) {
  return FindLinksByTarget(CommonDesktopDirectory, FileFullname, StrFileList, bPureFileName);
}

bool TShortcutLink::GetLinkFileInfoin(const std::u16string& LinkFileName) {
  return ReadShortcutFile(LinkFileName, LnkInfo);
}

int TShortcutLink::FindLinksByTarget(const char16_t (&directory)[261],
                                     const std::u16string& fileFullname, TStringList& list,
                                     bool bPureFileName) {
  list.clear();
  // An unresolved desktop would make the search "\*.lnk", the root of the
  // current drive: shortcuts that are no desktop's.
  const std::u16string desktop = FieldText(directory);
  if (desktop.empty()) return 0;
  TStringList candidates;
  CollectFiles(desktop + u"\\", LinkMask, candidates);
  // The target is trimmed, the key is not: a key with a blank at its end
  // matches nothing.
  const std::u16string key =
      AsciiLower(bPureFileName ? ExtractFileName(fileFullname) : fileFullname);
  for (const std::u16string& candidate : candidates) {
    try {
      ReadShortcutFile(candidate, LnkInfo);  // one that does not load reads as empty
      std::u16string target = FieldText(LnkInfo.Filename);
      if (bPureFileName) target = ExtractFileName(target);
      if (AsciiLower(Trim(target)) == key) list.push_back(candidate);
    } catch (const std::exception&) {
      // One shortcut that cannot be examined, for whatever reason (no link
      // object, out of memory, ...), does not end the lookup.
    }
  }
  return static_cast<int>(list.size());
}

}  // namespace velmor
