// All or nothing: a queue with the line "*|6|allornothing" asks that its run
// leave the application wholly old or wholly new. Until such a run ends,
// every file change it makes can be undone: an old file steps aside under a
// name in its own directory instead of being replaced or deleted (a rename,
// never a copy), and every file and directory the run creates is noted. The
// first failure puts everything back, latest first; success removes the
// asides. Each change is noted in the run's record before it is made, so
// that the next start of a cut-off run can finish the run or undo all of
// it, the cut-off run's changes too. A queue without the line runs as it
// always has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "services/archive/archive_extraction.h"

namespace velmor {

// The aside of <path> is <path>.uUNDO<n>.
inline constexpr char16_t UndoAsideSuffix[] = u".uUNDO";

class TUndoJournal : public TExtractionObserver {
 public:
  // ukKept: a copy of a program the run starts (an installer, which may
  // delete itself), made beside it.
  enum TKind { ukAside, ukCreated, ukDirectoryCreated, ukMoved, ukKept };
  struct TEntry {
    TKind Kind = ukCreated;
    std::u16string Path;      // the name the run changed
    std::u16string From;      // ukAside, ukKept: the aside; ukMoved: the name the file came from
    uint32_t Attributes = 0;  // ukMoved: the attributes it had there
  };

  // The run is all or nothing; it takes over what a cut-off run of the same
  // command line and queue noted.
  void Begin(const std::vector<TEntry>& cutOff);
  bool IsActive() const { return bActive; }
  // The lines are done; what fails now fails the sweep.
  void BeginSweep() { bSweep = true; }
  bool IsInSweep() const { return bSweep; }
  const std::vector<TEntry>& Entries() const { return Log; }

  // Renames what stands at path (a file, or a link to a directory) aside:
  // ErrorSuccess. ErrorFileNotFound when nothing stands there, and only
  // then; the system's error when it cannot move, and
  // ErrorAccessDenied for a directory, which no replacement or deletion
  // takes either. then, the change that takes the name next, is noted with
  // the aside in one write, and stays noted only when the aside is made.
  uint32_t StepAside(const std::u16string& path, const std::optional<TEntry>& then = {});
  // Puts the staged entry in place of destination, the old one aside; the
  // error, or ErrorSuccess. A move that the cut-off run made counts as made.
  // The old file keeps its name as well through a second name where it can
  // (see PutAside), and the staged one replaces it there.
  uint32_t MoveIn(const std::u16string& staged, const std::u16string& destination);
  // Before a file is written at path: what stands there steps aside, and
  // the file that takes the name is noted as this run's; ErrorSuccess, or
  // why the old file cannot step aside. bReplacing: the file is written
  // beside the name and moved over it, so that the old file may keep the
  // name as well.
  uint32_t BeforeWriting(const std::u16string& path, bool bReplacing);

  // A file about to be made at path, where nothing may stand.
  void BeforeCreate(const std::u16string& path);
  // Before the program at path starts: a copy beside it, so that the undo
  // can stage it again even when it deleted itself; throws TStepFailure
  // when the copy cannot be made.
  void KeepCopy(const std::u16string& path);

  // What an extraction tells.
  void BeforeCreateDirectory(const std::u16string& path) override;
  uint32_t BeforeReplace(const std::u16string& path) override;

  // Puts every change back, latest first, telling each with the error that
  // kept it from going back (ErrorSuccess when it went); the journal is
  // empty and inactive afterwards. Returns how many did not go back.
  std::size_t Undo(const std::function<void(const TEntry&, uint32_t error)>& told);
  // The run succeeded: noted so, then the asides go, and nothing more is
  // noted. Throws TStepFailure when the record cannot note it: without the
  // note a cut during the removal would have the next start undo a run
  // whose old files are gone.
  void Commit();
  // The asides go: the run is whole on record. One that still stands after
  // its tries is reported, and the record, if any, kept for the next start
  // to remove it.
  void RemoveAsides();

 private:
  // Noted in the run's record first, in one write; throws TStepFailure when
  // they cannot be.
  void Add(const std::vector<TEntry>& entries);
  // StepAside; with bMayLink a plain file that nobody has open keeps its
  // name and takes the aside's as a second one (a hard link) instead of a
  // rename: a replacing move then takes its place, so that no move of the
  // file looks up a name that is not there. linked is the second name made,
  // empty when the file was renamed.
  // A volume without hard links renames.
  uint32_t PutAside(const std::u16string& path, const std::optional<TEntry>& then, bool bMayLink,
                    std::u16string& linked);
  // The replacing move of from over path, whose old file aside keeps as well.
  uint32_t ReplaceLinked(const std::u16string& from, const std::u16string& path,
                         const std::u16string& aside);
  // Whether a file or directory held the aside's name when the run first
  // looked in its directory. One search per directory instead of a lookup
  // per aside: some systems answer a name that is not there only after a
  // pass over the whole directory. What appears later refuses the rename.
  bool IsTaken(const std::u16string& aside);

  bool bActive = false, bSweep = false;
  std::vector<TEntry> Log;
  std::map<std::u16string, std::set<std::u16string>> TakenAsides;  // names by directory, lower case
};

// What the record keeps of a change; the entry, from what ChangeText gave.
std::string ChangeText(const TUndoJournal::TEntry& change);
std::optional<TUndoJournal::TEntry> ChangeOfText(std::string_view text);

// Thrown by the step that fails an all-or-nothing run; what it tried and
// the system's answer.
struct TStepFailure {
  std::u16string What;
};

// In an all-or-nothing run the step that did not do its work ends the
// run's work: throws TStepFailure with what and the error. Returns at once
// otherwise.
void FailAllOrNothing(const std::u16string& what, uint32_t error);
void FailAllOrNothing(const std::u16string& what);

// Whether the queue text holds the all-or-nothing line.
bool AsksAllOrNothing(const std::u16string& queueText);

// Runs the run's work (its lines and its completion) under the journal when
// the queue asks for all or nothing, and only calls it otherwise. The first
// failure in it, or an error that escapes it before the completion has
// removed the asides, puts back every change; the report lists them and
// ends with "result: undone: ..."; the kept shortcuts go back and the old
// program is relaunched as the finish mode says. An escaped error goes on
// to the caller after that.
void RunAllOrNothing(const std::function<void()>& work);

}  // namespace velmor
