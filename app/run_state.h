// The run state: process-wide values shared by the parts of the update run.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/queue/queue_record.h"
#include "app/queue/undo_journal.h"
#include "app/run_progress.h"
#include "app/run_report.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/shortcuts/shortcut_link.h"

namespace velmor {

enum TFinishMode { fmRestart = 0, fmExternSetup = 1, fmNoRestart = 2 };

// A shortcut that the keep-links step pointed at this program, and the
// target it had before.
struct TKeptLink {
  std::u16string LinkFile;
  std::u16string FormerTarget;
};
using TKeptLinks = std::vector<TKeptLink>;

// What this run knows of its own record and of a cut-off run's
// (app/queue/run_recovery.h).
struct TRecoveryState {
  bool bRecording = false;  // this run keeps a record
  bool bOwnRecord = false;  // the record file holds this run's entries
  bool bAppended = false;   // this run has written to the record
  bool bSweepNoted = false;
  bool bCutOffInSweep = false;
  std::u16string RecordPath;
  std::u16string Identity;                  // of the command line and the queue
  std::size_t Line = 0;                     // the queue line under way, as numbered in the text
  std::map<std::size_t, int> CutOffStages;  // how far the cut-off run got, by line
  std::optional<TRegistryRoot> LogonEntry;  // where the run is entered for the next logon
  // All or nothing: the changes the cut-off run noted, the undo it had
  // begun (the failed step and its error), whether its asides were going.
  std::vector<TUndoJournal::TEntry> CutOffChanges;
  std::optional<std::pair<std::u16string, std::u16string>> CutOffUndo;
  bool bCutOffWhole = false;
};

struct TRunState {
  std::u16string MainProgramPath;
  std::u16string MainProgramDir;
  std::u16string RelaunchArguments;
  std::u16string QueueFilePath;
  std::u16string QueueText;
  int FinishMode = fmRestart;
  TQueueRecord FirstRecord;
  TStringList LinkFileList;
  // Every shortcut the run's keep-links steps retargeted, all-users desktop
  // first per step; pointed back whatever ends the run.
  TKeptLinks KeptLinks;
  std::unique_ptr<TShortcutLink> ShortcutLink;
  TRecoveryState Recovery;
  TUndoJournal Undo;      // noting changes only in an all-or-nothing run
  TRunReport Report;      // open only when the queue asks for a report
  TRunProgress Progress;  // a window only when the queue asks for one
};

TRunState& RunState();
// Back to the state of a fresh process (tests run many runs in one).
void ResetRunState();

}  // namespace velmor
