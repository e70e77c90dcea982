#include "app/queue/shortcut_retarget.h"

#include <iterator>

#include "app/run_state.h"
#include "platform/errors.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace velmor {

bool AsksToKeepLinks(const TQueueRecord& record) {
  return record.size() >= 4 && IsKeyword(record[qfExtra1], u"keeplink");
}

std::optional<std::u16string> RetargetShortcut(const std::u16string& linkFile,
                                               const std::u16string& target,
                                               const std::u16string& requiredTarget) {
  TShortcutLink& store = *RunState().ShortcutLink;
  if (target.size() >= std::size(store.LnkInfo.Filename)) return std::nullopt;
  if (!store.GetLinkFileInfoin(linkFile)) return std::nullopt;
  std::u16string former = FieldText(store.LnkInfo.Filename);
  if (!requiredTarget.empty() && AsciiLower(former) != AsciiLower(requiredTarget))
    return std::nullopt;
  SetFieldText(store.LnkInfo.Filename, target);  // every other unit NUL
  WriteShortcutFile(linkFile, store.LnkInfo);
  return former;
}

void RestoreKeptLinks() {
  TRunState& state = RunState();
  if (state.KeptLinks.empty() || !state.ShortcutLink) return;
  state.Report.RestorationStarted(state.KeptLinks.size());
  const std::u16string self = Platform().GetModuleFileNameW();
  for (const TKeptLink& kept : state.KeptLinks) {
    bool bRestored = false;
    try {
      bRestored = RetargetShortcut(kept.LinkFile, kept.FormerTarget, self).has_value();
    } catch (const TRunError&) {
      // A shortcut that cannot be examined keeps the others from nothing.
    }
    state.Report.ShortcutRestored(kept.LinkFile, kept.FormerTarget, bRestored);
  }
  state.KeptLinks.clear();
}

}  // namespace velmor
