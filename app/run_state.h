// The run state: process-wide values shared by the update run and the waits.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/run_report.h"
#include "services/shortcuts/shortcut_link.h"

namespace velmor {

enum TFinishMode { fmRestart = 0, fmExternSetup = 1, fmNoRestart = 2 };

// One queue line cut at "|": TargetPath, KindCode, ActionWord, Extra1, Extra2.
using TQueueRecord = std::vector<std::u16string>;
enum TQueueField { qfTargetPath = 0, qfKindCode = 1, qfActionWord = 2, qfExtra1 = 3, qfExtra2 = 4 };

// A field the action reads; a record that lacks it ends the run.
const std::u16string& RecordField(const TQueueRecord& record, TQueueField field);

struct TRunState {
  std::u16string MainProgramPath;
  std::u16string MainProgramDir;
  std::u16string RelaunchArguments;
  std::u16string QueueFilePath;
  std::u16string QueueText;
  int FinishMode = fmRestart;
  TQueueRecord FirstRecord;
  TStringList LinkFileList;
  std::unique_ptr<TShortcutLink> ShortcutLink;
  TRunReport Report;  // open only when the queue asks for a report
};

TRunState& RunState();
// Back to the state of a fresh process (tests run many runs in one).
void ResetRunState();

}  // namespace velmor
