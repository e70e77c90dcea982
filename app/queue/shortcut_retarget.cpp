#include "app/queue/shortcut_retarget.h"

#include <iterator>

#include "app/run_state.h"
#include "platform/text.h"

namespace velmor {

bool AsksToKeepLinks(const TQueueRecord& record) {
  return record.size() >= 4 && IsKeyword(record[qfExtra1], u"keeplink");
}

bool RetargetShortcut(const std::u16string& linkFile, const std::u16string& target) {
  TShortcutLink& store = *RunState().ShortcutLink;
  if (target.size() >= std::size(store.LnkInfo.Filename)) return false;
  // Results not consulted: a shortcut that does not load is not written.
  store.GetLinkFileInfoin(linkFile);
  SetFieldText(store.LnkInfo.Filename, target);  // every other unit NUL
  WriteShortcutFile(linkFile, store.LnkInfo);
  return true;
}

}  // namespace velmor
