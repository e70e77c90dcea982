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

bool FitsShortcutTarget(const std::u16string& target) {
  return target.size() < std::size(TLINK_FILE_INFO{}.Filename);
}

std::optional<std::u16string> ReadShortcutTarget(const std::u16string& linkFile) {
  TShortcutLink& store = *RunState().ShortcutLink;
  if (!store.GetLinkFileInfoin(linkFile)) return std::nullopt;
  return FieldText(store.LnkInfo.Filename);
}

bool PointsAt(const std::u16string& linkFile, const std::u16string& program) {
  const std::optional<std::u16string> now = ReadShortcutTarget(linkFile);
  return now && AsciiLower(*now) == AsciiLower(program);
}

bool WriteShortcutTarget(const std::u16string& linkFile, const std::u16string& target) {
  TShortcutLink& store = *RunState().ShortcutLink;
  if (!FitsShortcutTarget(target)) return false;
  SetFieldText(store.LnkInfo.Filename, target);  // every other unit NUL
  return WriteShortcutFile(linkFile, store.LnkInfo);
}

bool PointKeptLinkBack(const TKeptLink& kept, const std::u16string& self) {
  try {
    return PointsAt(kept.LinkFile, self) && WriteShortcutTarget(kept.LinkFile, kept.FormerTarget);
  } catch (const TRunError&) {
    return false;  // one that cannot be examined keeps none of the others
  }
}

TKeptLinks RestoreKeptLinks() {
  TRunState& state = RunState();
  TKeptLinks left;
  if (state.KeptLinks.empty() || !state.ShortcutLink) return left;
  state.Report.RestorationStarted(state.KeptLinks.size());
  const std::u16string self = Platform().GetModuleFileNameW();
  for (const TKeptLink& kept : state.KeptLinks) {
    const bool bBack = PointKeptLinkBack(kept, self);
    state.Report.ShortcutRestored(kept.LinkFile, kept.FormerTarget, bBack);
    try {
      if (!bBack && PointsAt(kept.LinkFile, self)) left.push_back(kept);
    } catch (const TRunError&) {
      left.push_back(kept);  // unknown: kept for the next start, which checks it again
    }
  }
  state.KeptLinks.clear();
  return left;
}

}  // namespace velmor
