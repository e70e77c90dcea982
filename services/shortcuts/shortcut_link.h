// The desktop shortcut store: finds, reads, rewrites and creates the .lnk
// files on the user's and the all-users desktop through the shell's
// ShellLink object.
#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

// Everything the store reads from or writes to one shortcut.
struct TLINK_FILE_INFO {
  char16_t Filename[261];
  char16_t WorkDirectory[261];
  char16_t IconLocation[261];
  int32_t IconIndex;
  char16_t Arguments[261];
  char16_t Description[257];
  void* ItemIDList;            // never filled or read
  char16_t RelativePath[256];  // never filled or read
  int32_t ShowState;
  uint16_t HotKey;
};

// Appends directory + name for every entry that directory + mask matches,
// whatever its attributes, in the system's order. Always true.
bool CollectFiles(const std::u16string& directory, const std::u16string& mask, TStringList& list);

// Zeroes info, then fills it from the shortcut; false when the file does not
// load. Throws ekShellLink when the ShellLink object cannot be made.
bool ReadShortcutFile(const std::u16string& linkPath, TLINK_FILE_INFO& info);

// Loads the existing shortcut, sets every property from info and saves it
// beside the old one, then moves it over; false, the old one left as it was,
// when the file does not load or the save or the move fails. Throws like
// ReadShortcutFile.
bool WriteShortcutFile(const std::u16string& linkPath, const TLINK_FILE_INFO& info);

// Whether linkPath ends in .lnk in any letter case, the one shortcut file
// name the store accepts.
bool IsShortcutFileName(const std::u16string& linkPath);

// Creates (or replaces, by a move over it) the shortcut linkPath to
// programPath, working in the program's directory; false when the save or
// the move fails. Throws ekShortcutName, before any COM work, when
// linkPath does not end in .lnk in any letter case.
bool CreateShortcutFile(const std::u16string& programPath, const std::u16string& arguments,
                        const std::u16string& linkPath, const std::u16string& description);

class TShortcutLink {
 public:
  // Create: resolves the user's desktop first, then the all-users desktop.
  TShortcutLink();

  // LinkPathFullName is the full path of the .lnk file, not a directory.
  bool CreateDesktopLink(const std::u16string& ProgramPathFullName,
                         const std::u16string& ProgramArg, const std::u16string& LinkPathFullName,
                         const std::u16string& LinkDescr);
  // Empty StrFileList, then fill it with the desktop's shortcuts whose
  // target matches FileFullname (only the file names with bPureFileName);
  // the count of the list.
  int GetFileUserDesktopLinkFileName(const std::u16string& FileFullname, TStringList& StrFileList,
                                     bool bPureFileName);
  int GetFileCommonDesktopLinkFileName(const std::u16string& FileFullname, TStringList& StrFileList,
                                       bool bPureFileName);
  // ReadShortcutFile into LnkInfo.
  bool GetLinkFileInfoin(const std::u16string& LinkFileName);

 private:
  void ResolveFolder(int csidl, char16_t (&directory)[261]);
  int FindLinksByTarget(const char16_t (&directory)[261], const std::u16string& fileFullname,
                        TStringList& list, bool bPureFileName);

  THandleValue PIDL = NullHandleValue;  // scratch of the constructor only

 public:
  char16_t CommonDesktopDirectory[261] = {};
  char16_t UserDesktopDirectory[261] = {};
  TLINK_FILE_INFO LnkInfo = {};
};

}  // namespace velmor
