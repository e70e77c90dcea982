#include "app/run_report.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "app/queue/queue_file.h"
#include "app/queue/run_record.h"
#include "app/queue/run_recovery.h"
#include "app/queue/staged_replacement.h"
#include "app/run_arguments.h"
#include "app/run_state.h"
#include "platform/fresh_name.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/processes/process_control.h"
#include "services/waits/relaunch.h"

namespace velmor {

namespace {

bool SameName(const std::u16string& a, const std::u16string& b) {
  return AsciiLower(a) == AsciiLower(b);
}

bool IsStagedName(const std::u16string& path) {
  const std::u16string suffix = StagedSuffix;
  // The length test has to come first: for a path shorter than the suffix the subtraction would
  // wrap around and substr would throw.
  return path.size() >= suffix.size() && SameName(path.substr(path.size() - suffix.size()), suffix);
}

// "2026-12-31 19:54:07": a date and time of day, as the header gives them.
std::u16string DateTimeText(uint32_t year, uint32_t month, uint32_t day, uint32_t hour,
                            uint32_t minute, uint32_t second) {
  return ToDecimal(year) + u"-" + TwoDigits(month) + u"-" + TwoDigits(day) + u" " +
         TwoDigits(hour) + u":" + TwoDigits(minute) + u":" + TwoDigits(second);
}

// A time in 100 ns since 1601 (UTC), as the record keeps it, in the same
// form (the civil calendar from a day count, proleptic Gregorian).
std::u16string UtcTimeText(uint64_t fileTime) {
  const uint64_t seconds = fileTime / 10000000;
  // Days since 1600-03-01, the start of a 400-year cycle that ends on a leap day.
  const uint64_t days = seconds / 86400 + 306;
  const uint64_t era = days / 146097, dayOfEra = days % 146097;
  const uint64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const uint64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const uint64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const uint64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const uint64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  const uint64_t year = 1600 + era * 400 + yearOfEra + (month <= 2 ? 1 : 0);
  const uint64_t timeOfDay = seconds % 86400;
  return DateTimeText(static_cast<uint32_t>(year), static_cast<uint32_t>(month),
                      static_cast<uint32_t>(day), static_cast<uint32_t>(timeOfDay / 3600),
                      static_cast<uint32_t>(timeOfDay / 60 % 60),
                      static_cast<uint32_t>(timeOfDay % 60)) +
         u" UTC";
}

// Control characters would break the report's lines, and a lone surrogate is
// no UTF-8: both are written as what they are, "<0A>", "<D800>". The system
// allows neither "<" nor ">" in a file name, so these never look like a path.
std::u16string Printable(std::u16string_view text) {
  static constexpr char16_t Hex[] = u"0123456789ABCDEF";
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    const bool bHigh = c >= 0xD800 && c < 0xDC00, bLow = c >= 0xDC00 && c < 0xE000;
    // A high surrogate with a low one behind it is one whole character. Both units are kept, and
    // ++i steps past the second, which would otherwise be taken for a lone one on the next turn.
    if (bHigh && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      out += c;
      out += text[++i];
    } else if (c < 0x20 || c == 0x7F || bHigh || bLow) {
      out += u'<';
      // Two digits up to 0xFF, four above: 0x7F starts at shift 4 and gives "7F", 0xDC01 starts at
      // shift 12 and gives "DC01".
      for (int shift = c > 0xFF ? 12 : 4; shift >= 0; shift -= 4) out += Hex[(c >> shift) & 0xF];
      out += u'>';
    } else {
      out += c;
    }
  }
  return out;
}

std::u16string Plural(std::size_t n, std::u16string_view one, std::u16string_view many) {
  return ToDecimal(n) + u" " + std::u16string(n == 1 ? one : many);
}

// WinExec gives a value above 31 when it started the program.
bool StartedProgram(uint32_t result) { return result > 31; }

std::u16string StartFailure(uint32_t result) {
  // WinExec's 0 is no system error code, so it gets its own words; a 2 goes on to WindowsErrorText
  // and becomes "error 2 (file not found)".
  return result == 0 ? u"out of memory or resources" : WindowsErrorText(result);
}

// How a started relaunch runs: at the user's level, or as this updater runs
// and why.
std::u16string StartLevel(const TRelaunchResult& result) {
  switch (result.Way) {
    case rwUserLevel: return u"at the user's level";
    case rwNotElevated: return u"not elevated, as this updater runs";
    case rwOwnLevelUnknown:
      return u"as this updater runs, whose token cannot be read (" +
             WindowsErrorText(result.Error) + u")";
    case rwNoShell: return u"elevated, as there is no shell window";
    case rwShellElevated: return u"elevated, as the shell runs elevated";
    case rwElevationRequired: return u"elevated, as the program requires administrator rights";
    case rwCallFailed:
      return u"elevated, as " + std::u16string(result.FailedCall) + u" failed with " +
             WindowsErrorText(result.Error);
  }
  return {};
}

std::u16string ActionOf(const TQueueRecord& record) {
  return RecordActionName(SelectRecordAction(record));
}

}  // namespace

std::optional<std::u16string> FindReportPath(const std::u16string& queueText) {
  const std::optional<TQueueRecord> record = FindFirstRecord(queueText, TRecordAction::raReport);
  if (!record) return std::nullopt;
  return (*record)[qfTargetPath];
}

TReportConflict ReportPathConflict(const std::u16string& reportPath,
                                   const std::u16string& queueText,
                                   const std::u16string& queueFilePath,
                                   const std::u16string& mainProgramPath, TPathForm form) {
  const std::u16string report = form(reportPath);
  const auto names = [&](const std::u16string& path) { return report == form(path); };
  if (names(queueFilePath)) return TReportConflict::rcQueueFile;
  if (IsStagedName(report)) return TReportConflict::rcStagedFile;
  // The main program may be replaced by any line, by the sweep, or deleted
  // by the finish mode externsetup.
  if (names(mainProgramPath)) return TReportConflict::rcReplacedFile;
  TReportConflict conflict = TReportConflict::rcNone;
  ForEachQueueLine(queueText, [&](std::size_t, std::u16string_view line) {
    if (conflict != TReportConflict::rcNone || line.empty()) return;
    const TQueueRecord record = SplitQueueLine(line);
    const TRecordAction action = SelectRecordAction(record);
    if (action == TRecordAction::raNothing || action == TRecordAction::raKillOnly ||
        action == TRecordAction::raReport || action == TRecordAction::raProgressWindow ||
        action == TRecordAction::raAllOrNothing)
      return;
    if (names(record[qfTargetPath])) conflict = TReportConflict::rcReplacedFile;
  });
  return conflict;
}

std::u16string WindowsErrorText(uint32_t error) {
  const char16_t* name = nullptr;
  switch (error) {
    case ErrorFileNotFound: name = u"file not found"; break;
    case ErrorPathNotFound: name = u"path not found"; break;
    case ErrorAccessDenied: name = u"access denied"; break;
    case ErrorBadFormat: name = u"not a program"; break;
    case ErrorNotSameDevice: name = u"not the same drive"; break;
    case ErrorWriteProtect: name = u"write-protected"; break;
    case ErrorSharingViolation: name = u"sharing violation"; break;
    case ErrorLockViolation: name = u"lock violation"; break;
    case ErrorFileExists: name = u"file exists"; break;
    case ErrorDiskFull: name = u"disk full"; break;
    case ErrorInvalidName: name = u"invalid name"; break;
    case ErrorDirNotEmpty: name = u"directory not empty"; break;
    case ErrorAlreadyExists: name = u"already exists"; break;
    case ErrorFilenameExcedRange: name = u"name too long"; break;
    default: break;
  }
  std::u16string text = name ? std::u16string(name) : Platform().FormatMessageW(error);
  // The system's text is a sentence: its closing stop and blanks go.
  while (!text.empty() && (text.back() == u' ' || text.back() == u'.' || text.back() == u'\r' ||
                           text.back() == u'\n'))
    text.pop_back();
  return u"error " + ToDecimal(error) + (text.empty() ? u"" : u" (" + text + u")");
}

void TRunReport::Open(const std::vector<std::u16string>& arguments) {
  const TRunState& state = RunState();
  bOpenTried = true;
  const std::vector<std::u16string> early = std::exchange(BeforeOpen, {});
  const std::optional<std::u16string> path = FindReportPath(state.QueueText);
  if (!path) return;
  bAsked = true;
  TPlatform& os = Platform();
  // A report that would overwrite what the run works on, or be moved by its
  // sweep, is refused: reported nowhere. So is one at a link, a directory,
  // or a file that a plain creation could not replace either.
  if (ReportPathConflict(*path, state.QueueText, state.QueueFilePath, state.MainProgramPath,
                         SystemPathForm) != TReportConflict::rcNone ||
      os.GetFileAttributesW(*path + StagedSuffix) != InvalidFileAttributes)
    return;
  const uint32_t attributes = os.GetFileAttributesW(*path);
  const uint32_t unreplaceable = FileAttributeReparsePoint | FileAttributeDirectory |
                                 FileAttributeReadonly | FileAttributeHidden | FileAttributeSystem;
  if (ExtractFileDir(*path).empty() ||
      (attributes != InvalidFileAttributes && (attributes & unreplaceable)))
    return;
  // Made under a fresh name beside it and moved over it: a link planted at
  // the name, which the check above cannot always see, is replaced, not
  // followed. A run cut off between the two left its fresh file: it goes.
  RemoveLeftFreshFiles(ExtractFileDir(*path));
  std::optional<TFreshFile> fresh = CreateFreshFile(ExtractFileDir(*path), u"~", u".new");
  if (!fresh) return;
  if (!os.MoveFileExW(fresh->Path, *path, MovefileReplaceExisting)) {
    fresh->File.Reset();
    RemoveFreshFile(fresh->Path);
    return;
  }
  File = std::move(fresh->File);
  Path = *path;
  TSystemTime now;
  os.GetLocalTime(now);
  std::u16string commandLine;
  for (const std::u16string& argument : arguments)
    commandLine += (commandLine.empty() ? u"\"" : u" \"") + argument + u"\"";
  Write(u"VelmorUpdater " VELMOR_VERSION u" run report");
  Write(u"started: " +
        DateTimeText(now.Year, now.Month, now.Day, now.Hour, now.Minute, now.Second));
  Write(u"command line: " + commandLine);
  Write(u"queue: " + state.QueueFilePath);
  Write(u"finish mode: " + FinishModeName(state.FinishMode));
  Write(u"relaunch arguments: " +
        (state.RelaunchArguments.empty() ? u"none" : u"\"" + state.RelaunchArguments + u"\""));
  for (const std::u16string& line : early) Write(line);
}

// All the report's text reaches the disk through here, so Printable is applied to every line. A
// write that fails or comes up short empties File: the report stops at that point, and the caller
// is not told.
void TRunReport::Write(std::u16string_view line) {
  if (!File) return;
  const std::string bytes = ToUtf8(Printable(line)) + "\r\n";
  uint32_t written = 0;
  // One write per line, straight to the system: nothing waits in a buffer
  // of ours when the run is cut off.
  if (!Platform().WriteFile(File.Get(), bytes.data(), static_cast<uint32_t>(bytes.size()),
                            written) ||
      written != bytes.size())
    File.Reset();
}

// For steps that decide whether the queue line failed. A later success does not clear the mark.
// Deleted, Copied and the shortcut methods call Write instead, so their failures appear in the
// text but do not count against the line.
void TRunReport::Step(const std::u16string& text, bool bDone) {
  if (!bDone) bLineFailed = true;
  Write(u"  " + text);
}

// WaitStart holds a single time, so one wait has to end before the next one starts.
void TRunReport::WaitStarted(const std::u16string& path) {
  if (!File) return;
  WaitStart = Platform().GetTickCount();
  Write(u"  waiting until " + path + u" can be opened for writing");
}

void TRunReport::WaitEnded(const std::u16string& path) {
  if (!File) return;
  Write(u"  wait for " + path + u" ended after " +
        ToDecimal(Platform().GetTickCount() - WaitStart) + u" ms");
}

void TRunReport::LineStarted(std::size_t number, const TQueueRecord& record) {
  if (!bAsked) return;
  std::u16string line;
  for (const std::u16string& field : record) line += (line.empty() ? u"" : u"|") + field;
  bLineOpen = true;
  bLineFailed = false;
  Write(u"line " + ToDecimal(number) + u": " + ActionOf(record) + u": " + line);
  // The cut-off run's failure stands for the line, the rest of which this
  // run may still make; its outcome for a line it ended.
  if (CutOffLineFailed()) return Step(u"failed in the cut-off run", false);
  if (CutOffStage() == lsDone) Write(u"  done by the cut-off run");
}

void TRunReport::Continues(uint64_t cutOffStart) {
  if (!File) return;
  Write(u"continues: the run cut off that started " + UtcTimeText(cutOffStart));
}

void TRunReport::NextLogon(const std::u16string& outcome) {
  const std::u16string line = u"  next logon: " + outcome;
  if (!File && !bOpenTried) BeforeOpen.push_back(line);
  Write(line);
}

void TRunReport::LineEnded() {
  if (!bAsked || !bLineOpen) return;
  bLineOpen = false;
  ++Lines;
  if (!bLineFailed) return;
  ++FailedLines;
  Write(u"  the line failed");
}

void TRunReport::Moved(const std::u16string& staged, const std::u16string& destination,
                       bool bMoved) {
  if (!bAsked) return;
  const uint32_t error = bMoved ? ErrorSuccess : Platform().GetLastError();
  // The cut-off run of this command line and queue moved it: it noted the
  // line's move, its staged file is gone and the destination stands.
  if (error == ErrorFileNotFound && CutOffStage() != lsNone && IsExistingFile(destination) &&
      !IsExistingFile(staged))
    return Write(u"  done by the cut-off run: " + destination + u" in place");
  Step(bMoved ? u"moved " + staged + u" onto " + destination
              : u"not moved " + staged + u" onto " + destination + u": " + WindowsErrorText(error),
       bMoved);
}

void TRunReport::NothingToMove(const std::u16string& staged) {
  if (!bAsked) return;
  Step(u"not moved: no staged file " + staged + u", nothing done", false);
}

void TRunReport::Killed(const std::u16string& imageName, int killed) {
  if (!bAsked) return;
  const int remaining = CountProcessesByName(imageName);
  Step(u"killed " + Plural(static_cast<std::size_t>(killed), u"process", u"processes") +
           u" named " + imageName + u", " + ToDecimal(static_cast<unsigned>(remaining)) + u" left",
       remaining == 0);
}

void TRunReport::Started(const std::u16string& commandLine, uint32_t result) {
  if (!bAsked) return;
  Step(StartedProgram(result) ? u"started hidden: " + commandLine
                              : u"not started: " + commandLine + u": " + StartFailure(result),
       StartedProgram(result));
}

void TRunReport::Extracted(const std::u16string& archive, bool bExtracted, std::size_t files,
                           const std::u16string& message) {
  if (!bAsked) return;
  Step(bExtracted ? u"extracted " + Plural(files, u"file", u"files") + u" from " + archive
                  : u"not extracted " + archive + u" after " + Plural(files, u"file", u"files") +
                        u": " + (message.empty() ? u"not a zip archive" : message),
       bExtracted);
}

void TRunReport::Deleted(const std::u16string& path, bool bDeleted) {
  if (!bAsked) return;
  const uint32_t error = bDeleted ? ErrorSuccess : Platform().GetLastError();
  // A file that is not there is as the line wants it; one that stays is not.
  Step(bDeleted ? u"deleted " + path : u"not deleted " + path + u": " + WindowsErrorText(error),
       bDeleted || error == ErrorFileNotFound || error == ErrorPathNotFound);
}

void TRunReport::KeptAfterFailure(const std::u16string& archive) {
  if (!File) return;
  Write(u"  kept " + archive + u": its extraction failed");
}

void TRunReport::NotMadeElsewhere(const std::u16string& name, const std::u16string& directory) {
  if (!bAsked) return;
  Step(u"not made: " + name + u" is relative to the cut-off run's directory " + directory +
           u", which cannot be entered",
       false);
}

void TRunReport::Copied(const std::u16string& from, const std::u16string& to, bool bCopied) {
  if (!bAsked) return;
  Step(bCopied ? u"copied " + from + u" to " + to
               : u"not copied " + from + u" to " + to + u": " +
                     WindowsErrorText(Platform().GetLastError()),
       bCopied);
}

void TRunReport::ShortcutCreated(const std::u16string& link, const std::u16string& target,
                                 bool bCreated) {
  if (!bAsked) return;
  Step(std::u16string(bCreated ? u"created" : u"could not create") + u" the shortcut " + link +
           u" to " + target,
       bCreated);
}

void TRunReport::ShortcutRetargeted(const std::u16string& link, const std::u16string& target,
                                    bool bDone) {
  if (!File) return;
  Write(u"  " + std::u16string(bDone ? u"pointed" : u"could not point") + u" the shortcut " + link +
        u" at " + target);
}

void TRunReport::SweepStarted(const std::u16string& pattern) {
  if (!File) return;
  Write(u"sweep: " + pattern);
}

void TRunReport::Swept(const std::u16string& staged, const std::u16string& destination) {
  if (!File) return;
  const bool bMoved = Platform().GetFileAttributesW(staged) == InvalidFileAttributes;
  if (!bMoved) ++StagedLeft;
  Write(u"  " + std::u16string(bMoved ? u"moved " : u"left in place: ") + staged + u" onto " +
        destination);
}

void TRunReport::LeftAside(const std::u16string& aside) {
  if (!File) return;
  ++OldLeft;
  Write(u"  left aside for the next start: " + aside);
}

void TRunReport::RestorationStarted(std::size_t links) {
  if (!File) return;
  Write(u"restoration: " + Plural(links, u"shortcut", u"shortcuts"));
}

void TRunReport::ShortcutRestored(const std::u16string& link, const std::u16string& target,
                                  bool bDone) {
  // ShortcutRetargeted tests File itself, so no test is needed here.
  ShortcutRetargeted(link, target, bDone);
}

void TRunReport::LeftForNextStart(const std::u16string& link) {
  if (!File) return;
  Write(u"  left for the next start to point back: " + link);
}

void TRunReport::LeftToRemove(const std::u16string& path, bool bRecorded) {
  if (!File) return;
  ++OldLeft;
  bOldLeftUnrecorded = !bRecorded;
  Write((bRecorded ? u"  left for the next start to remove: " : u"  not removed: ") + path);
}

std::u16string TRunReport::ResultLine() const {
  if (FailedLines == 0 && StagedLeft == 0 && OldLeft == 0) return u"result: ok";
  std::u16string line =
      u"result: failed " + ToDecimal(FailedLines) + u" of " + ToDecimal(Lines) + u" lines";
  if (StagedLeft > 0)
    line += u", " + Plural(StagedLeft, u"staged file", u"staged files") + u" left";
  if (OldLeft > 0)
    line += u", " + Plural(OldLeft, u"old file", u"old files") +
            (bOldLeftUnrecorded ? u" left" : u" left for the next start");
  return line;
}

void TRunReport::NotRelaunched() {
  if (!File) return;
  Write(u"relaunch: none (finish mode norestart)");
}

void TRunReport::Finished() {
  if (!File) return;
  Write(ResultLine());
  File.Reset();
}

void TRunReport::Relaunched(const TRelaunchResult& result) {
  if (Path.empty()) return;
  TPlatform& os = Platform();
  File.Reset(os.CreateFileW(Path, GenericWrite, FileShareRead, OpenExisting, FileAttributeNormal));
  if (!File || !os.SetFilePointerEx(File.Get(), 0, FileEnd)) return File.Reset();
  const TRunState& state = RunState();
  const std::u16string commandLine =
      RelaunchCommandLine(state.MainProgramPath, state.RelaunchArguments);
  Write(result.Started()
            ? u"relaunch: started " + StartLevel(result) + u": " + commandLine
            : u"relaunch: not started " + commandLine + u": " + StartFailure(result.WinExecResult));
  File.Reset();
}

void TRunReport::Failed(TErrorKind kind, const std::u16string& message) {
  if (!File) return;
  Write(u"result: error " + ErrorKindName(kind) + u": " + message);
  // With File empty, a later Finished writes nothing, and the same holds the other way round:
  // whichever comes first gives the report its one result line.
  File.Reset();
}

void TRunReport::UndoStarted(std::size_t changes) {
  if (!File) return;
  Write(u"undo: " + Plural(changes, u"change", u"changes") + u", latest first");
}

void TRunReport::PutBack(const TUndoJournal::TEntry& change, uint32_t error) {
  if (!File) return;
  std::u16string text;
  switch (change.Kind) {
    case TUndoJournal::ukAside: text = u"put back " + change.Path; break;
    case TUndoJournal::ukCreated: text = u"removed " + change.Path; break;
    case TUndoJournal::ukDirectoryCreated: text = u"removed the directory " + change.Path; break;
    case TUndoJournal::ukMoved: text = u"staged again " + change.From; break;
    case TUndoJournal::ukKept: text = u"put back " + change.Path + u" from its copy"; break;
  }
  Write(u"  " + (error == ErrorSuccess ? text : u"not " + text + u": " + WindowsErrorText(error)));
}

void TRunReport::Undone(const std::u16string& step, const std::u16string& error, std::size_t left) {
  if (!File) return;
  const std::u16string failed = step + u" failed (" + error + u")";
  Write(left == 0 ? u"result: undone: " + failed
                  : u"result: undone in part: " + failed + u", " +
                        Plural(left, u"change", u"changes") + u" left for the next start");
  File.Reset();
}

void TRunReport::EarlierUndo(uint64_t earlierStart, std::size_t changes) {
  if (!File) return;
  Write(u"undo first: " + Plural(changes, u"change", u"changes") + u" that the run started " +
        UtcTimeText(earlierStart) + u" noted, latest first");
}

void TRunReport::EarlierUndoLeft(
    uint64_t earlierStart, const std::optional<std::pair<std::u16string, std::u16string>>& failed,
    std::size_t left) {
  const std::u16string run = u"the run started " + UtcTimeText(earlierStart);
  if (failed)
    Undone(failed->first + u" of " + run, failed->second, left);
  else
    Undone(run, u"cut off before another update was staged", left);
}

}  // namespace velmor
