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
  // The array also holds the closing NUL, so the longest target that fits is one unit shorter than
  // it.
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
    // PointsAt loads this link into LnkInfo for the write that follows.
    return PointsAt(kept.LinkFile, self) && WriteShortcutTarget(kept.LinkFile, kept.FormerTarget);
  } catch (const TRunError&) {
    return false;  // one that cannot be examined keeps none of the others
  }
}

namespace {

// The shell and indexers open a desktop's shortcuts for a moment as they
// change: a write refused then is tried again after a pause.
constexpr int RestoreAttempts = 3;
constexpr uint32_t RestorePause = 200;  // ms

// Whether the kept shortcut still points here; one that cannot be examined
// may, and is left for the next start, which checks it again.
bool StillPointsHere(const TKeptLink& kept, const std::u16string& self) {
  try {
    return PointsAt(kept.LinkFile, self);
  } catch (const TRunError&) {
    return true;
  }
}

}  // namespace

TKeptLinks RestoreKeptLinks() {
  TRunState& state = RunState();
  TKeptLinks left;
  if (state.KeptLinks.empty() || !state.ShortcutLink) return left;
  state.Report.RestorationStarted(state.KeptLinks.size());
  const std::u16string self = Platform().GetModuleFileNameW();
  for (const TKeptLink& kept : state.KeptLinks) {
    bool bBack = PointKeptLinkBack(kept, self);
    for (int attempt = 1; !bBack && attempt < RestoreAttempts && StillPointsHere(kept, self);
         ++attempt) {
      Platform().Sleep(RestorePause);
      bBack = PointKeptLinkBack(kept, self);
    }
    state.Report.ShortcutRestored(kept.LinkFile, kept.FormerTarget, bBack);
    if (!bBack && StillPointsHere(kept, self)) {
      left.push_back(kept);
      state.Report.LeftForNextStart(kept.LinkFile);
    }
  }
  state.KeptLinks.clear();
  return left;
}

}  // namespace velmor
