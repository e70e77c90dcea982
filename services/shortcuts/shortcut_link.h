// The desktop shortcut store: finds, reads, rewrites and creates the .lnk
// files on the user's and the all-users desktop through the shell's
// ShellLink object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor {

using TStringList = std::vector<std::u16string>;

// Everything the store reads from or writes to one shortcut.
struct TLINK_FILE_INFO {
  char16_t Filename[261];
  char16_t WorkDirectory[261];
  char16_t IconLocation[261];
  int32_t IconIndex;
  char16_t Arguments[261];
  char16_t Description[257];
  void* ItemIDList;  // never filled or read
  char16_t RelativePath[256];  // never filled or read
  int32_t ShowState;
  uint16_t HotKey;
};

class TShortcutLink {
 public:
  // Create: resolves the user's desktop first, then the all-users desktop.
  TShortcutLink();

  char16_t CommonDesktopDirectory[261] = {};
  char16_t UserDesktopDirectory[261] = {};
  TLINK_FILE_INFO LnkInfo = {};
};

}  // namespace velmor
