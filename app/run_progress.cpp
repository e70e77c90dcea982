#include "app/run_progress.h"

#include <algorithm>

#include "app/queue/queue_file.h"
#include "platform/text.h"

namespace velmor {

namespace {

std::u16string StepOf(const TQueueRecord& record) {
  const std::u16string name =
      record.empty() ? std::u16string() : ExtractFileName(record[qfTargetPath]);
  switch (SelectRecordAction(record)) {
    case TRecordAction::raPlainReplacement:
    case TRecordAction::raMainProgramReplacement:
    case TRecordAction::raRandomNameCopy:
    case TRecordAction::raReplacementWithShortcut:
    case TRecordAction::raKillThenReplace: return u"Putting files in place";
    case TRecordAction::raInstallerWithParameters:
    case TRecordAction::raInstallerKept:
    case TRecordAction::raSfxAfterMove:
    case TRecordAction::raSfx:
    case TRecordAction::raInstaller: return u"Running " + name;
    case TRecordAction::raZipArchive: return u"Unpacking " + name;
    case TRecordAction::raDeleteFile: return u"Removing old files";
    case TRecordAction::raKillOnly: return u"Closing " + name;
    case TRecordAction::raReport:
    case TRecordAction::raProgressWindow:
    case TRecordAction::raAllOrNothing:
    case TRecordAction::raNothing: break;
  }
  return {};  // nothing the user would notice: the step before stays
}

}  // namespace

void TRunProgress::Open(const std::u16string& queueText) {
  const std::optional<TQueueRecord> line =
      FindFirstRecord(queueText, TRecordAction::raProgressWindow);
  if (!line) return;
  ForEachQueueLine(queueText, [&](std::size_t, std::u16string_view text) {
    if (!text.empty()) ++Lines;
  });
  Window = Platform().CreateProgressWindow((*line)[qfTargetPath], ShowAfterMilliseconds);
}

void TRunProgress::Waiting() { Show(u"Waiting for the application to close", 0, 0); }

void TRunProgress::LineStarted(const TQueueRecord& record) {
  if (!Window) return;
  std::u16string step = StepOf(record);
  Show(step.empty() ? Step : std::move(step), Done, 0);
}

void TRunProgress::Extracting(uint64_t written, uint64_t total) {
  if (!Window || total == 0) return;
  Show(Step, Done, static_cast<double>(std::min(written, total)) / static_cast<double>(total));
}

void TRunProgress::LineEnded() {
  if (!Window) return;
  Show(Step, ++Done, 0);
}

void TRunProgress::Finishing() { Show(u"Finishing", Lines, 0); }

void TRunProgress::Finished() {
  if (!Window) return;
  if (Position != ProgressRange) Window->Update(Step, ProgressRange);
  Close();
}

void TRunProgress::Close() { Window.reset(); }

void TRunProgress::Show(std::u16string step, std::size_t done, double share) {
  if (!Window) return;
  // The finish is the last share of the bar: full only once it is done.
  const double units = static_cast<double>(Lines + 1);
  const double at = (static_cast<double>(std::min(done, Lines)) + std::min(share, 1.0)) / units;
  const uint32_t position =
      std::max(Position, std::min(ProgressRange - 1, static_cast<uint32_t>(at * ProgressRange)));
  if (position == Position && step == Step) return;
  Step = std::move(step);
  Position = position;
  Window->Update(Step, Position);
}

}  // namespace velmor
