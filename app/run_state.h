// The run state: process-wide values shared by the parts of the update run.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/queue/queue_record.h"
#include "app/queue/undo_journal.h"
#include "app/run_progress.h"
#include "platform/handles.h"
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

// How far a line got. Each is noted before the step it names begins, so a
// step whose start is noted and whose end is not may have run or not.
enum TLineStage {
  lsNone = 0,
  lsMoving = 1,    // its staged file's move
  lsStarted = 2,   // its program's start (or its archive's extraction)
  lsFinished = 3,  // that program has let go of its file (the extraction ended)
  lsDone = 4,
};

// One step aside that the sweep made: Name stood at Aside for a while.
struct TAsideEntry {
  std::u16string Name;
  std::u16string Aside;
  bool operator==(const TAsideEntry&) const = default;
};

// A run's record (app/queue/run_record.h), as read or as written.
struct TRunRecord {
  int Version = 0;          // 2; 1 for a record of the former kind
  std::u16string Identity;  // of the command line and the queue text
  uint64_t StartTime = 0;   // the run's start, 100 ns since 1601 (UTC)
  std::u16string QueuePath;
  std::vector<std::u16string> Arguments;  // the run's, the main program first
  // The run's current directory, where its relative names resolve (a zip
  // line extracts there); empty in a record made before it was kept.
  std::u16string Directory;
  TKeptLinks Links;  // one per shortcut file
  std::map<std::size_t, TLineStage> Stages;
  std::set<std::size_t> FailedLines;                // failed by their latest stage noted
  std::map<std::size_t, std::u16string> CopyNames;  // a dated copy's name, by line
  std::vector<TAsideEntry> Asides;                  // no two alike
  // All or nothing (app/queue/undo_journal.h): the changes noted, the undo
  // begun (the failed step and its error), whether the asides were going.
  std::vector<TUndoJournal::TEntry> Changes;
  std::optional<std::pair<std::u16string, std::u16string>> UndoStarted;
  bool bWhole = false;
};

// What this run knows of its own record and of a cut-off run's
// (app/queue/run_recovery.h).
struct TRecoveryState {
  bool bRecording = false;      // this run keeps a record
  bool bWritten = false;        // the record file holds this run's header
  bool bFound = false;          // a record stood there when the run began
  bool bTried = false;          // the record's first write was attempted
  bool bResumed = false;        // a cut-off run of the same command line and queue is continued
  bool bDirectoryLost = false;  // the cut-off run's directory could not be entered
  std::u16string RecordPath;
  TFileHandle Record;               // open from its first write to the run's end
  std::size_t RecordSize = 0;       // its bytes so far, kept within RecordSizeLimit
  TRunRecord Own;                   // the header this run writes
  std::size_t Line = 0;             // the queue line under way, as numbered in the text
  bool bLineFresh = false;          // its staged file is there: it runs from its start
  TRunRecord CutOff;                // what the cut-off run of this command line and queue did
  TStringList QueueTargets;         // folded, for the aside entries that may be acted on
  std::vector<TAsideEntry> Asides;  // this run's sweep steps aside, as noted
  std::optional<TRegistryRoot> LogonEntry;  // where the run is entered for the next logon
  bool bLogonEntryTried = false;            // once a run, whatever came of it
  bool bKeepRecord = false;                 // an undo left changes for the next start

  bool bTorn = false;  // a record write failed: it may have left a line cut
  // Another update's record whose all-or-nothing changes are still to go
  // back; this run records nothing until they went.
  std::optional<TRunRecord> ChangesLeft;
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
