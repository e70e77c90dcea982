#include "services/shortcuts/shortcut_link.h"

#include "platform/handles.h"
#include "platform/platform.h"

namespace velmor {

namespace {

// A folder that cannot be resolved leaves its field empty.
void ResolveFolder(int csidl, char16_t (&field)[261]) {
  THandleValue raw = NullHandleValue;
  Platform().SHGetSpecialFolderLocation(csidl, raw);
  TItemIdList idList(raw);  // freed as soon as its path is taken
  char16_t path[MaxPath + 1] = {};
  if (idList && Platform().SHGetPathFromIDListW(idList.Get(), path))
    for (int i = 0; i < 261; ++i) field[i] = path[i];
}

}  // namespace

TShortcutLink::TShortcutLink() {
  ResolveFolder(CsidlDesktopDirectory, UserDesktopDirectory);
  ResolveFolder(CsidlCommonDesktopDirectory, CommonDesktopDirectory);
}

}  // namespace velmor
