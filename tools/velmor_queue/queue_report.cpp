/*
 * Predicts, without running anything, what the updater does with a queue. ExplainQueue converts
 * the bytes, settles the main program's path, then fills one TQueueReport in the order of a run:
 * setup, one TLineExplainer pass over the lines, checks across lines, completion and outcome. The
 * order matters because the stages share the report: bAllOrNothing is set before any line is
 * worded, main program lines overwrite FinishMode, and the completion reads the final mode and the
 * recorded steps. Findings are collected along the way and ExitCode reduces them to the worst one.
 */
#include "tools/velmor_queue/queue_report.h"

#include <algorithm>

#include "app/queue/completion.h"
#include "app/queue/queue_actions.h"
#include "app/queue/shortcut_retarget.h"
#include "app/queue/staged_replacement.h"
#include "app/queue/undo_journal.h"
#include "app/run_arguments.h"
#include "app/run_report.h"
#include "platform/platform.h"
#include "platform/text.h"
#include "services/shortcuts/shortcut_link.h"
#include "services/waits/relaunch.h"

namespace velmor::checker {

namespace {

// These names stand where a path is not known. Windows allows neither angle bracket in a file
// name, so they can't equal a real path, and comparing with UnknownMainProgram is a reliable test
// for "not known".
constexpr char16_t UnknownMainProgram[] = u"<main program>";
constexpr char16_t UserDesktop[] = u"<user's desktop>";
constexpr char16_t UnknownWorkingDirectory[] = u"<updater's working directory>";
// Conditions a step can carry in place of "always". They build on one another: a file can be moved
// only if it was staged, and extracted only after it was moved.
constexpr char IfStaged[] = "staged-file-exists";
constexpr char IfMoved[] = "moved";
constexpr char IfExtracted[] = "extracted";

// The extension must be given in lower case and with its dot, because only the path's side is
// lowered.
bool HasExtension(const std::u16string& path, std::u16string_view extension) {
  return AsciiLower(ExtractFileExt(path)) == extension;
}

// Empty text is not a number, and only the ASCII digits count.
bool IsDecimal(const std::u16string& text) {
  if (text.empty()) return false;
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// Collects one line's steps and findings.
class TLineExplainer {
 public:
  // Keeps references, not copies: the report, the path and the context must outlive the explainer.
  // ExplainQueue holds all three for as long as it uses it.
  TLineExplainer(TQueueReport& report, const std::u16string& mainProgramPath,
                 const TRunContext& context)
      : Report(report),
        MainProgramPath(mainProgramPath),
        WorkingDirectory(context.WorkingDirectory),
        UpdaterName(context.UpdaterName) {}

  // Line points at the local lineReport while this method runs, so Step and AfterACut may be used
  // only from beneath it. Find writes straight to the report and can also be called after the last
  // line, as ExplainQueue does.
  void Explain(std::size_t number, std::u16string_view line) {
    TLineReport lineReport;
    lineReport.Number = number;
    Line = &lineReport;
    CheckLineEnds(number, line);
    if (line.empty()) {
      // An empty line is left without an Action. The count of lines in the result text, the file
      // checks and the order check all skip it by that.
      Step("nothing", {}, u"an empty line: skipped");
    } else {
      if (line.find(u'\0') != std::u16string_view::npos)
        Warn("nul-character", u"the line holds a NUL character: its fields end there");
      // The record is a member so that the Explain methods and Target can read it; each filled
      // line replaces it.
      Record = SplitQueueLine(line);
      lineReport.Fields = Record;
      lineReport.Action = SelectRecordAction(Record);
      CheckShape(*lineReport.Action);
      ExplainAction(*lineReport.Action);
    }
    // The steps are complete at this point, and the caller finds this line as Report.Lines.back()
    // when it checks files.
    Report.Lines.push_back(std::move(lineReport));
  }

  // A CR or LF that is not part of a CR LF pair is an ordinary character.
  // An error when no line runs at all.
  void CheckLineEnds(std::size_t number, std::u16string_view text, TSeverity severity = svWarning) {
    // Also sets the line number that later findings carry, so this must run before any other check
    // of the line.
    Number = number;
    // The text was already cut at its CR LF pairs, so any CR or LF still in it stands alone: "a"
    // LF "b" CR LF arrives as one line holding a line feed.
    if (text.find(u'\n') != std::u16string_view::npos)
      Find(severity, "lone-line-feed",
           u"a line feed without a carriage return before it does not end a line: only CR LF "
           u"does, so the text around it is read as one line");
    if (text.find(u'\r') != std::u16string_view::npos)
      Find(severity, "lone-carriage-return",
           u"a carriage return without a line feed after it does not end a line: only CR LF "
           u"does, so the text around it is read as one line");
  }

  void Find(TSeverity severity, std::string code, std::u16string message) {
    Report.Findings.push_back({Number, severity, std::move(code), std::move(message)});
  }
  void Warn(std::string code, std::u16string message) {
    Find(svWarning, std::move(code), std::move(message));
  }
  // Records an error and returns: the caller goes on explaining unless it returns by itself.
  void Fail(std::string code, std::u16string message) {
    Find(svError, std::move(code), std::move(message));
  }

 private:
  void Step(std::string kind, std::vector<std::u16string> values, std::u16string text,
            std::string when = "always") {
    Line->Steps.push_back({std::move(kind), std::move(values), std::move(text), std::move(when)});
  }

  // A reference into Record, valid until the next filled line replaces it.
  const std::u16string& Target() const { return Record[qfTargetPath]; }
  // The suffix goes after the whole name, extension included, so a staged main.exe keeps ".exe" in
  // the middle of its name.
  std::u16string Staged() const { return Target() + StagedSuffix; }
  std::u16string ImageName() const { return ExtractFileName(Target()); }

  // What follows an error that ends the run.
  std::u16string RunEnds() const {
    // The flag was set from the whole queue before the first line was explained, so a line
    // standing before the all-or-nothing line gets the right wording too.
    return Report.bAllOrNothing
               ? u"the run ends here: every file change it made is put back, the old program is "
                 u"relaunched as the finish mode says, and then the error report is shown"
               : u"the run ends here with the error report, and later lines, the sweep and the "
                 u"relaunch do not happen";
  }

  // A cut-off run's next start finds this line's program or extraction
  // begun and its end not recorded: it is made again, so that it happens at
  // least once.
  void AfterACut(std::u16string_view what) {
    // Goes to CutOff and not to Steps, as it happens only in a later start; searches through Steps
    // for a kind never meet it.
    Line->CutOff.push_back(
        {"after-a-cut",
         {Target()},
         u"if the run is cut off after " + std::u16string(what) +
             u" began and before its end is recorded, the next start that finishes the run "
             u"makes it again (once a still-running instance has let go of " +
             Target() + u"): at least once, perhaps twice; when " + Staged() +
             u" is staged again, the line runs from its start",
         "cut-off"});
  }

  // Warns about spellings that are read differently from how they look. It changes neither the
  // record nor the action that was chosen from it.
  void CheckShape(TRecordAction action) {
    if (Target() != Trim(Target()))
      Warn("target-blanks",
           u"the path " + Quoted(Target()) +
               u" has blanks or control characters at an end: the updater uses it as written");
    // Two fields are just enough to index the kind, but the action of such a line doesn't depend
    // on it, so a filled kind deserves a word.
    if (Record.size() == 2 && !Trim(Record[qfKindCode]).empty())
      Warn("kind-not-read", u"a line of two fields is a plain replacement: its kind " +
                                Quoted(Record[qfKindCode]) + u" is not looked at");
    // From here on the action word is indexed, which needs a third field.
    if (Record.size() < 3) return;
    const std::u16string& kind = Record[qfKindCode];
    const std::u16string trimmed = Trim(kind);
    // "06" and "00" count as leading zeros; "0" alone doesn't, being a single digit, nor does
    // "0x", which isn't decimal.
    bool bLeadingZeros = trimmed.size() > 1 && trimmed[0] == u'0' && IsDecimal(trimmed);
    if (bLeadingZeros)
      Warn("kind-leading-zeros",
           u"the kind " + Quoted(kind) +
               u" is no kind: only a single digit 0 to 6 is, so the line does nothing");
    else if (kind != trimmed)
      Warn("kind-blanks", u"the kind " + Quoted(kind) + u" has blanks around it: it is read as " +
                              Quoted(trimmed) + u", but the path field is never trimmed");
    // A kind with leading zeros also ends as raNothing, but its own warning has already said why.
    if (action == TRecordAction::raNothing && !bLeadingZeros)
      Warn("no-record-shape", u"kind " + Quoted(kind) + u" with the word " +
                                  Quoted(Record[qfActionWord]) +
                                  u" fits no record shape: the line does nothing");
  }

  void ExplainAction(TRecordAction action) {
    // No default case, so that a compiler can point out an action added to the enumeration without
    // an explanation here.
    switch (action) {
      case TRecordAction::raPlainReplacement: Move(u"; nothing is killed first"); break;
      case TRecordAction::raMainProgramReplacement: ExplainMainProgram(); break;
      case TRecordAction::raRandomNameCopy: ExplainRandomNameCopy(); break;
      case TRecordAction::raReplacementWithShortcut: ExplainReplacementWithShortcut(); break;
      case TRecordAction::raInstallerWithParameters:
        // The two flags are bOnlyAfterMove and bDeleted. Installers with parameters and
        // raSfxAfterMove stop when the move fails; the other three go on regardless, and of these
        // only raInstaller deletes its program afterwards.
        ExplainInstaller(ParameterInstallerCommandLine(Record), true, false);
        break;
      case TRecordAction::raInstallerKept:
        ExplainInstaller(InstallerCommandLine(Target(), MainProgramPath), false, false);
        break;
      case TRecordAction::raSfxAfterMove:
        ExplainInstaller(SfxCommandLine(Target(), MainProgramPath), true, false);
        break;
      case TRecordAction::raSfx:
        ExplainInstaller(SfxCommandLine(Target(), MainProgramPath), false, false);
        break;
      case TRecordAction::raZipArchive: ExplainZipArchive(); break;
      case TRecordAction::raInstaller:
        ExplainInstaller(InstallerCommandLine(Target(), MainProgramPath), false, true);
        break;
      case TRecordAction::raKillThenReplace:
        // Unlike the "kill" step of other lines, this one repeats until no process of that name is
        // left, which is why it has a kind of its own.
        Step("kill-until-gone", {ImageName()},
             u"kills the processes named " + ImageName() +
                 u" until none is left, then waits 100 ms");
        Move(u"");
        break;
      case TRecordAction::raDeleteFile:
        Step("delete", {Target()},
             u"deletes " + Target() + u"; no staged file is looked at" +
                 (Report.bAllOrNothing ? u"; it steps aside until the run ends, and a delete that "
                                         u"fails puts every change back"
                                       : u""));
        break;
      case TRecordAction::raKillOnly:
        Step("kill-until-gone", {ImageName()},
             u"kills the processes named " + ImageName() +
                 u" until none is left; nothing is moved, a staged file stays for the sweep");
        break;
      case TRecordAction::raReport: ExplainReport(); break;
      case TRecordAction::raProgressWindow: ExplainProgressWindow(); break;
      case TRecordAction::raAllOrNothing:
        // Nothing is switched on here: AsksAllOrNothing has read the whole queue beforehand, so
        // the flag already holds for the lines above this one.
        Step("all-or-nothing", {},
             u"makes the whole run all or nothing, wherever the line stands: the first failure "
             u"puts back every file change of the run and the old program is relaunched; the "
             u"line does nothing else when its turn comes");
        break;
      case TRecordAction::raNothing:
        Step("nothing", {},
             u"does nothing; a staged file " + Staged() +
                 u" stays, and only the sweep moves it, when it lies in the main program's "
                 u"directory");
        break;
    }
  }

  void Move(std::u16string_view afterwards, std::string when = "always") {
    // CheckFiles finds this step by its kind and reads the values by position: staged file first,
    // destination second. Keep both when changing it.
    Step("move", {Staged(), Target()},
         u"moves " + Staged() + u" onto " + Target() + std::u16string(afterwards), std::move(when));
  }

  void ExplainMainProgram() {
    if (AsksToKeepLinks(Record)) {
      // ExplainCompletion looks for the kind "retarget" to announce that the shortcuts go back;
      // renaming it here alone would lose those steps.
      Step("retarget", {Target()},
           u"points every desktop shortcut whose target is " + Target() +
               u" (all users' desktop first, then the user's) at " + UpdaterName +
               u" and remembers them");
    }
    // At six fields or more the fifth still exists and can be quoted, but it is no longer looked
    // at. A blank one is passed over, as nothing is lost.
    if (Record.size() >= 6 && !Trim(Record[qfExtra2]).empty())
      Warn("extra2-ignored", u"the line has " + ToDecimal(Record.size()) + u" fields, so Extra2 " +
                                 Quoted(Record[qfExtra2]) +
                                 u" is ignored: it counts only in a line of exactly five");
    // -1 is handed in as the mode so far, so a negative result means that this line sets none.
    // Otherwise the report's mode is overwritten: the last such line decides the completion, while
    // the setup was already worded with the mode from the command line.
    const int mode = FinishModeAfter(Record, -1);
    if (mode >= 0) {
      Report.FinishMode = mode;
      Step("finish-mode", {FinishModeName(mode)},
           u"sets the finish mode to " + FinishModeName(mode));
    }
    // The process name comes from the path in the line, even where the file is moved onto a
    // different main program.
    Step("kill", {ImageName()},
         u"kills every process named " + ImageName() + u", then waits 100 ms");
    // When the path was taken from the queue's first main program line, that line agrees with
    // itself and only a later one can differ. With the placeholder there is nothing to compare
    // with.
    if (Target() != MainProgramPath && MainProgramPath != UnknownMainProgram)
      Warn("main-target-differs", u"the path " + Quoted(Target()) + u" is not the main program " +
                                      Quoted(MainProgramPath) +
                                      u": its staged file replaces the main program, "
                                      u"and the processes killed are those named " +
                                      ImageName());
    // Written out and not done through Move, because the destination is the main program's path
    // and not the line's own. It may be the placeholder, which CheckFiles allows for.
    Step("move", {Staged(), MainProgramPath},
         u"moves " + Staged() + u" onto the main program " + MainProgramPath);
  }

  std::u16string DatedCopyPattern() const {
    // The date and the random number are known only when the updater runs, so the name is given as
    // a pattern.
    return DatedCopyStem(Target()) + u"<yymmdd><0-999>.exe";
  }

  // The store checks the whole shortcut path, which ends in the name.
  void CheckShortcutName(const std::u16string& name) {
    // A wrong ending fails the whole run and not just the shortcut, hence an error with the text
    // of RunEnds.
    if (!IsShortcutFileName(name))
      Fail("shortcut-not-lnk",
           u"the shortcut name " + Quoted(name) + u" does not end in .lnk: " + RunEnds());
  }

  void ExplainRandomNameCopy() {
    // The conditions form a chain: the kill and the move need a staged file, while the copy and
    // the shortcut need the move to have worked. Without a staged file this line does nothing at
    // all.
    Step("kill", {ImageName()},
         u"only if " + Staged() + u" exists: kills every process named " + ImageName() +
             u", then waits 100 ms",
         IfStaged);
    Move(u"; if that fails, the line ends here", IfStaged);
    const std::u16string copy = DatedCopyPattern();
    Step("copy", {Target(), copy},
         u"copies " + Target() + u" to " + copy + u" (today's date, a random number)", IfMoved);
    Line->CutOff.push_back({"after-a-cut",
                            {Target()},
                            u"if the run is cut off before this line's end is recorded, the next "
                            u"start that finishes the run copies again under the name the cut-off "
                            u"run chose: one dated copy is left",
                            "cut-off"});
    // With three fields there is no qfExtra1 to read, so this must return before the name is
    // indexed. The steps up to the copy stay in the report, because the updater gets that far.
    if (Record.size() < 4) {
      Fail("exerandom-three-fields",
           u"an exerandom line needs a fourth field, the shortcut name: when the staged file "
           u"exists, after the copy " +
               RunEnds());
      return;
    }
    const std::u16string& name = Record[qfExtra1];
    CheckShortcutName(name);
    Step("shortcut", {std::u16string(UserDesktop) + u"\\" + name, copy},
         u"creates the shortcut " + name + u" on the user's desktop, pointing at the copy",
         IfMoved);
  }

  void ExplainReplacementWithShortcut() {
    Step("kill", {ImageName()},
         u"kills every process named " + ImageName() + u", then waits 100 ms");
    // The shortcut step keeps the condition "always", since it doesn't depend on the move.
    Move(u"; whether or not that works, the shortcut follows");
    // In this kind of line the shortcut's name stands in the action word's field, not in qfExtra1
    // as for a random name copy.
    const std::u16string& name = Record[qfActionWord];
    CheckShortcutName(name);
    Step("shortcut", {std::u16string(UserDesktop) + u"\\" + name, Target()},
         u"creates the shortcut " + name + u" on the user's desktop, pointing at " + Target());
  }

  // Windows starts a command script through its interpreter, which holds
  // the script's file only while it reads a line of it: the wait on the file
  // ends at once.
  void CheckInstallerFile(bool bDeleted) {
    // Three outcomes for anything but .exe: setup.msi is an error, as it can't be started as a
    // program; setup.cmd is an error when the line deletes it afterwards, and only a warning when
    // the file stays.
    if (HasExtension(Target(), u".exe")) return;
    const std::u16string path = Quoted(Target());
    if (!HasExtension(Target(), u".bat") && !HasExtension(Target(), u".cmd"))
      Fail("installer-not-exe",
           u"the path " + path +
               u" does not end in .exe: the updater starts it as a program, which only a "
               u"program file or a command script can be, so it never runs" +
               (bDeleted ? u" (and is deleted)" : u""));
    else if (bDeleted)
      Fail("installer-script-deleted",
           u"the path " + path +
               u" is a command script: it is started, but the wait on its file ends at once "
               u"and the updater deletes it, mostly before the command interpreter has read "
               u"it, so it does not run");
    else
      Warn("installer-script-not-waited",
           u"the path " + path +
               u" is a command script: it runs, but the wait on its file ends at once, so the "
               u"run goes on while it is still running");
  }

  // bOnlyAfterMove ends the line when the move fails and so puts the condition "moved" on the
  // later steps. bDeleted adds the removal of the program once it has let go of its file.
  void ExplainInstaller(const std::u16string& commandLine, bool bOnlyAfterMove, bool bDeleted) {
    CheckInstallerFile(bDeleted);
    Move(bOnlyAfterMove ? u"; if that fails, the line ends here"
                        : u"; whatever that gives, the line goes on");
    const std::string when = bOnlyAfterMove ? IfMoved : "always";
    Step("run", {commandLine}, u"runs hidden: " + commandLine, when);
    Step("wait", {Target()},
         u"waits until " + Target() +
             u" can be opened for writing (the program started from it has let go of it)",
         when);
    // No condition is passed on: the one action that deletes is also one that goes on after a
    // failed move, so "always" is right. A caller setting both flags would need the condition here
    // too.
    if (bDeleted) Step("delete", {Target()}, u"deletes " + Target());
    AfterACut(u"its program");
  }

  // Only the first line of a kind counts (the queue is searched for it when
  // it is loaded): false, with a warning, for any later one.
  bool IsFirstOfItsKind(bool& bSeen, const std::string& kind, const std::u16string& what) {
    // An assignment, not a comparison: it marks the kind as seen and returns true for the first
    // line.
    if (!bSeen) return bSeen = true;
    Warn(kind + "-not-first",
         u"another " + what + u" line: only the first one counts, this one does nothing");
    Step("nothing", {}, u"does nothing: only the first " + what + u" line counts");
    return false;
  }

  void ExplainReport() {
    // CheckReportPath likewise looks at the first report line and no further; the two must agree
    // on which line counts.
    if (!IsFirstOfItsKind(bReportSeen, "report", u"report")) return;
    Step("report", {Target()},
         u"writes the run's report to " + Target() +
             u" (UTF-8, CR LF), created before the wait for the main program; the line does "
             u"nothing else when its turn comes");
  }

  void ExplainProgressWindow() {
    if (!IsFirstOfItsKind(bProgressSeen, "progress", u"progress")) return;
    Step("progress-window", {Target()},
         u"shows a progress window titled " + Quoted(Target()) +
             u" once the run has worked for 1 s, until it ends (before the relaunch); the line "
             u"does nothing else when its turn comes");
  }

  void ExplainZipArchive() {
    // Four fields with nodelete keep the archive; with five or more the word is still in its place
    // but has no effect, which is easy to miss in the file.
    if (!KeepsZipArchive(Record) && Record.size() >= 5 && IsKeyword(Record[qfExtra1], u"nodelete"))
      Warn("zip-nodelete-ignored",
           u"the line has " + ToDecimal(Record.size()) +
               u" fields, so nodelete is ignored and the archive is deleted: it "
               u"counts only in a line of exactly four");
    Move(u"; if that fails, the line ends here");
    // In an all-or-nothing run a failed extraction counts as a failed line, otherwise it is just a
    // message. The wording is prepared once for both extract steps below.
    const std::u16string failed =
        Report.bAllOrNothing
            ? u"; a failed extraction fails the line, and the run puts every change back"
            : u"; a failed extraction shows a message, keeps the archive and the line goes on";
    if (!WorkingDirectory.empty()) {
      Step("extract", {Target(), WorkingDirectory},
           u"extracts " + Target() + u" into " + WorkingDirectory +
               u", the updater's working directory" + failed,
           IfMoved);
    } else {
      // The usual directory can be named only when the main program is known; taking the directory
      // of the placeholder would give nonsense.
      const std::u16string writerDefault = MainProgramPath == UnknownMainProgram
                                               ? u"the main program's directory"
                                               : ExtractFileDir(MainProgramPath);
      Step("extract", {Target(), UnknownWorkingDirectory},
           u"extracts " + Target() + u" into the updater's working directory: " + writerDefault +
               u" when TUpdateQueue::StartUpdater starts it with its default, else the directory "
               u"its starter gives or has" +
               failed,
           IfMoved);
      Warn("zip-directory-unknown",
           u"nothing here fixes where the archive's entries land, the updater's working "
           u"directory: start the updater with TUpdateQueue::StartUpdater (or another start that "
           u"sets the directory) and check it with --workdir");
    }
    // Keeping depends on the move alone, while deleting also needs a complete extraction, so the
    // two steps carry different conditions.
    if (KeepsZipArchive(Record))
      Step("keep", {Target()}, Target() + u" is kept (four fields, nodelete)", IfMoved);
    else
      Step("delete", {Target()},
           u"deletes " + Target() +
               u" once it is wholly extracted; after a failed extraction it "
               u"is kept",
           IfExtracted);
    AfterACut(u"its extraction");
  }

  TQueueReport& Report;
  const std::u16string& MainProgramPath;
  const std::u16string& WorkingDirectory;
  const std::u16string& UpdaterName;
  TLineReport* Line = nullptr;
  std::size_t Number = 0;  // of the line the findings are about
  TQueueRecord Record;
  // These two last for the whole queue, so one explainer has to see all lines in order; a new one
  // per line would take each report line for the first.
  bool bReportSeen = false;
  bool bProgressSeen = false;
};

// The updater refuses a report that would overwrite what it works on, and
// then writes none.
void CheckReportPath(TQueueReport& report, const std::u16string& queueText,
                     const std::vector<std::u16string>& queuePaths,
                     const std::u16string& mainProgramPath) {
  for (const TLineReport& line : report.Lines) {
    if (line.Action != TRecordAction::raReport) continue;
    const std::u16string& path = line.Fields[qfTargetPath];
    TReportConflict conflict = TReportConflict::rcNone;
    // The queue may be known under two names, the path given to the checker and the one derived
    // from the updater's arguments. The first conflict found is kept and the later name isn't
    // tried.
    for (const std::u16string& queuePath : queuePaths)
      if (conflict == TReportConflict::rcNone)
        conflict = ReportPathConflict(path, queueText, queuePath, mainProgramPath);
    const std::u16string refused = u": the updater refuses it and writes no report";
    switch (conflict) {
      case TReportConflict::rcQueueFile:
        report.Findings.push_back(
            {line.Number, svWarning, "report-names-queue",
             u"the report path " + Quoted(path) + u" names the queue file" + refused});
        break;
      case TReportConflict::rcStagedFile:
        report.Findings.push_back(
            {line.Number, svWarning, "report-names-staged-file",
             u"the report path " + Quoted(path) + u" names a staged file" + refused});
        break;
      case TReportConflict::rcReplacedFile:
        report.Findings.push_back({line.Number, svWarning, "report-names-replaced-file",
                                   u"the report path " + Quoted(path) +
                                       u" names a file the run replaces or deletes" + refused});
        break;
      case TReportConflict::rcNone: break;
    }
    // Leaves after the first report line, conflict or not.
    return;  // the first report line is the one the updater opens
  }
}

// Describes what happens before the first line. It has to run before the lines are explained,
// because it sets FinishMode from the command line and a main program line may then change it.
void ExplainSetup(TQueueReport& report, const TRunContext& context,
                  const std::u16string& mainProgramPath, bool bQueueEmpty) {
  auto step = [&](std::string kind, std::vector<std::u16string> values, std::u16string text) {
    report.Setup.push_back({std::move(kind), std::move(values), std::move(text)});
  };
  if (mainProgramPath.find(u'+') != std::u16string::npos)
    report.Findings.push_back(
        {0, svWarning, "plus-in-main-path",
         u"the main program path " + Quoted(mainProgramPath) +
             u" holds a \"+\": the relaunch arguments start after the first one"});
  // Without arguments there is nothing to derive the mode from: a step states the assumption and
  // FinishMode is left as it is.
  if (!context.Arguments) {
    step("finish-mode", {FinishModeName(fmRestart)},
         u"the finish mode starts as the command line sets it; restart is assumed here (--args "
         u"derives it)");
  } else {
    const std::vector<std::u16string>& arguments = *context.Arguments;
    switch (RunModeOf(arguments)) {
      case rmInformation:
      case rmProcessKiller:
      case rmShortcutReferrer:
        report.Findings.push_back(
            {0, svWarning, "not-an-update-run",
             u"these arguments do not start an update run (no arguments, SpecifyKiller "
             u"with one more, or referrer with two more): the queue is never read"});
        return;
      case rmUpdateRun: break;
    }
    step("queue", {QueueFilePathOf(arguments)},
         u"reads the queue file " + QueueFilePathOf(arguments));
    // Catches a finish mode standing where the path belongs. In "main.exe 2 queue.txt" the third
    // argument is a path and passes; in "main.exe +x 0" the updater would take "0" for the queue
    // file.
    if (arguments.size() == 3 && arguments[2].size() == 1 && arguments[2][0] >= u'0' &&
        arguments[2][0] <= u'2')
      report.Findings.push_back(
          {0, svError, "queue-path-digit",
           u"with exactly three arguments the third is the queue file's path, here " +
               Quoted(arguments[2]) +
               u": the updater reads that file in its working directory, where there is none, "
               u"and ends at once, doing nothing and relaunching nothing"});
    // An empty queue ends the run at once, so a finish mode or relaunch arguments would describe
    // something that doesn't happen.
    if (bQueueEmpty) return;
    // The last character of this string is left out of the quoted text below, so that the mode is
    // the last character the reader sees.
    const std::u16string argumentString = ArgumentStringOf(arguments);
    report.FinishMode = FinishModeOf(argumentString);
    step("finish-mode", {FinishModeName(report.FinishMode)},
         u"the finish mode starts as " + FinishModeName(report.FinishMode) +
             u", by the last character of " +
             Quoted(argumentString.substr(0, argumentString.size() - 1)));
    const std::u16string relaunch = RelaunchArgumentsOf(argumentString);
    step("relaunch-arguments", {relaunch},
         relaunch.empty() ? u"no relaunch arguments (no \"+\")"
                          : u"the relaunch arguments are " + Quoted(relaunch));
  }
  // Needed a second time for the path without arguments, which doesn't pass the check above.
  if (bQueueEmpty) return;
  // This is still the mode of the command line: a later main program line that sets norestart
  // doesn't cancel the wait at the start.
  if (report.FinishMode == fmNoRestart)
    step("nothing", {}, u"does not wait for the main program (finish mode norestart)");
  else
    step("wait", {mainProgramPath},
         u"if " + mainProgramPath +
             u" exists, waits until it can be opened for writing (until the main program has "
             u"exited)");
}

// Runs after all lines, since it reads the final finish mode and searches the lines' steps.
void ExplainCompletion(TQueueReport& report, const std::u16string& mainProgramPath,
                       const std::u16string& relaunchArguments) {
  auto step = [&](std::string kind, std::vector<std::u16string> values, std::u16string text) {
    report.Completion.push_back({std::move(kind), std::move(values), std::move(text)});
  };
  // The directory and the star are joined without adding a separator, so the directory text must
  // bring its own.
  const std::u16string pattern = ExtractFileDir(mainProgramPath) + u"*" + StagedSuffix;
  step("sweep", {pattern},
       u"moves every staged file still left in " + pattern +
           u" onto its destination (subdirectories are not searched)");
  // Every line's retargeted shortcuts go back, wherever the line stands.
  for (const TLineReport& line : report.Lines)
    for (const TStep& done : line.Steps)
      if (done.Kind == "retarget")
        step("restore", done.Values,
             u"points the shortcuts that line " + ToDecimal(line.Number) +
                 u" retargeted back at the targets they had");
  // Built from the same path and arguments for both modes that start something, so the two texts
  // can't drift apart.
  const std::u16string commandLine = RelaunchCommandLine(mainProgramPath, relaunchArguments);
  // The default case covers restart. With fmExternSetup the wait and the deletion come before the
  // start.
  switch (report.FinishMode) {
    case fmExternSetup:
      step("wait", {mainProgramPath},
           u"waits until " + mainProgramPath + u" can be opened for writing");
      step("delete", {mainProgramPath}, u"deletes " + mainProgramPath);
      step("start", {commandLine}, u"then starts, shown normally: " + commandLine);
      break;
    case fmNoRestart: step("nothing", {}, u"starts nothing (finish mode norestart)"); break;
    default:
      step("start", {commandLine}, u"starts the main program, shown normally: " + commandLine);
      break;
  }
}

// The result line in each outcome, as the report writes it (the grammar is
// "The result line" in docs/queue-format.md), and who finishes a cut-off run.
void ExplainOutcome(TQueueReport& report, const std::u16string& updaterName) {
  auto step = [&](std::string kind, std::vector<std::u16string> values, std::u16string text) {
    report.Outcome.push_back({std::move(kind), std::move(values), std::move(text)});
  };
  // An empty line's Action holds no value and so never equals raReport.
  const bool bReport =
      std::any_of(report.Lines.begin(), report.Lines.end(),
                  [](const TLineReport& line) { return line.Action == TRecordAction::raReport; });
  if (!bReport) {
    step("no-report", {}, u"writes no report (no report line): no result line tells the outcome");
  } else {
    // Counts the lines that have an action, including those that do nothing: three filled lines
    // and one empty line give "of 3 lines".
    const std::u16string lines = ToDecimal(static_cast<std::size_t>(
        std::count_if(report.Lines.begin(), report.Lines.end(),
                      [](const TLineReport& line) { return line.Action.has_value(); })));
    step("result", {u"result: ok"},
         u"the report's result line (its grammar: \"The result line\" in docs/queue-format.md) "
         u"is \"result: ok\" when every line does its work and the sweep leaves no staged file");
    // The two kinds of run end in different result lines, so only the ones that can occur are
    // listed; "result: ok" above is common to both.
    if (report.bAllOrNothing) {
      step("result", {u"result: undone: line N failed (<error>)"},
           u"\"result: undone: line N failed (<error>)\" (or \"sweep failed\") when a line, the "
           u"sweep or an error fails the run: every change was put back, after an \"undo:\" entry "
           u"that lists them (\"result: undone in part: ...\" when some did not go back: the "
           u"next start puts them back)");
      step("result",
           {u"result: failed 0 of " + lines + u" lines, K old file left for the next start"},
           u"\"result: failed 0 of " + lines +
               u" lines, K old file(s) left for the next start\" when the run went through but "
               u"some old file it kept aside could not be removed: the next start removes it");
    } else {
      step(
          "result", {u"result: failed N of " + lines + u" lines"},
          u"\"result: failed N of " + lines +
              u" lines\" when N lines fail, with \", K staged file(s) left\" when the sweep leaves "
              u"some staged file (N may then be 0)");
      step("result", {u"result: error <kind>: <message>"},
           u"\"result: error <kind>: <message>\" when an error ends the run");
    }
    step("after-result", {},
         report.FinishMode == fmNoRestart
             ? std::u16string(u"\"relaunch: none (finish mode norestart)\" comes before it")
             : u"one line follows it, the relaunch's outcome; a report without a result line is "
               u"of a run that was cut off or still runs");
  }
  // The name alone decides, in any letter case: VelmorUpdater-user.exe points to the user's
  // RunOnce key, VelmorUpdater.exe to the machine's.
  const bool bUserUpdater =
      AsciiLower(ExtractFileName(updaterName)).find(u"-user") != std::u16string::npos;
  step("cut-off", {},
       u"a run cut off (killed, logged off, powered down) is finished by the next start with the "
       u"same arguments, by a start of " +
           updaterName +
           u" without arguments, at the next logon (once the run keeps its record, it is entered "
           u"in the RunOnce key of " +
           (bUserUpdater ? u"the user" : u"the machine") +
           u"), or by the application's TUpdateQueue::FinishCutOffUpdate at its start; a line "
           u"whose staged file is there again runs from its start" +
           (report.bAllOrNothing ? u"; if a remaining line fails, that start puts back the "
                                   u"cut-off run's changes too"
                                 : u""));
}

// The path of the first main program line, which names the main program
// when nothing else does; and that line's number.
std::u16string MainProgramLineTarget(const std::u16string& queueText, std::size_t& number) {
  std::u16string target;
  ForEachQueueLine(queueText, [&](std::size_t n, std::u16string_view line) {
    // The walk over the lines can't be stopped from in here, so later lines are skipped once a
    // target is found. When none is found, number keeps the caller's value, which is how
    // ExplainQueue tells the cases apart.
    if (!target.empty() || line.empty()) return;
    const TQueueRecord record = SplitQueueLine(line);
    if (SelectRecordAction(record) != TRecordAction::raMainProgramReplacement) return;
    target = record[qfTargetPath];
    number = n;
  });
  return target;
}

// What is on this machine where a line moves a staged file; only looked at.
void CheckFiles(TQueueReport& report, const TLineReport& line,
                const std::u16string& mainProgramPath) {
  // Lines without a move, such as deletions and reports, have no staged file to look for and end
  // here.
  const auto move = std::find_if(line.Steps.begin(), line.Steps.end(),
                                 [](const TStep& step) { return step.Kind == "move"; });
  if (move == line.Steps.end()) return;
  const std::u16string &staged = move->Values[0], &destination = move->Values[1];
  const auto find = [&](TSeverity severity, std::string code, std::u16string message) {
    report.Findings.push_back({line.Number, severity, std::move(code), std::move(message)});
  };
  // The placeholder is no path, so the system isn't asked about it. The invalid value used instead
  // must not be read as "absent", which the return further down prevents.
  const bool bKnownDestination = destination != UnknownMainProgram;
  const uint32_t stagedAttributes = Platform().GetFileAttributesW(staged);
  const uint32_t destinationAttributes =
      bKnownDestination ? Platform().GetFileAttributesW(destination) : InvalidFileAttributes;
  // The test for the invalid value has to come first: it has all bits set, so a missing file would
  // otherwise pass for a directory. The two chains below keep the same order.
  const bool bDestinationFile = destinationAttributes != InvalidFileAttributes &&
                                !(destinationAttributes & FileAttributeDirectory);
  // These go on without the move, with the file already in place.
  const TRecordAction action = *line.Action;
  // These must match the lines whose explanation says they go on whatever the move gives; a new
  // action of that sort has to be added here too.
  const bool bGoesOnWithoutMove =
      action == TRecordAction::raInstaller || action == TRecordAction::raInstallerKept ||
      action == TRecordAction::raSfx || action == TRecordAction::raReplacementWithShortcut;
  if (stagedAttributes == InvalidFileAttributes) {
    // A missing staged file is only a warning when the line can do its work with the file already
    // there. If that is missing as well, or a directory, nothing is left to work with.
    if (bGoesOnWithoutMove && bDestinationFile)
      find(svWarning, "staged-missing",
           staged +
               u" does not exist: nothing is moved, and the line goes on with the file "
               u"already at " +
               destination);
    else
      find(svError, "staged-missing",
           staged + u" does not exist: nothing is moved, so the line does not do its work" +
               (report.bAllOrNothing ? u", and the run puts every change back" : u""));
  } else if (stagedAttributes & FileAttributeDirectory) {
    find(svError, "staged-is-directory",
         staged +
             u" is a directory where a staged file is expected: the updater moves the "
             u"whole directory onto " +
             destination + u" as it would a file, on this line or in the sweep");
  } else {
    // Notes inform and leave the exit code at 0.
    find(svNote, "staged-present", staged + u" is staged");
  }
  if (!bKnownDestination) return;
  if (destinationAttributes == InvalidFileAttributes) {
    find(svNote, "destination-absent",
         destination + u" does not exist yet: the staged file becomes it");
  } else if (destinationAttributes & FileAttributeDirectory) {
    find(svError, "destination-is-directory",
         destination + u" is a directory: no staged file can replace it, the move fails");
  } else if (destinationAttributes & FileAttributeReadonly) {
    // The sweep covers the main program's own directory. With C:\App\main.exe a read-only
    // C:\App\lib.dll is put right by the sweep and gets a warning; C:\App\plugins\lib.dll isn't
    // reached and gets an error.
    const bool bSwept =
        AsciiLower(ExtractFileDir(staged)) == AsciiLower(ExtractFileDir(mainProgramPath));
    find(bSwept ? svWarning : svError, "destination-read-only",
         destination +
             u" is read-only: Windows moves no file onto it (Wine does), so the line's move "
             u"fails" +
             (bSwept ? u"; the sweep after the last line clears the attribute and puts the "
                       u"staged file in place"
                     : u", and nothing else puts the staged file in place: the sweep looks "
                       u"only in the main program's directory"));
  } else {
    find(svNote, "destination-present", destination + u" exists and is replaced");
  }
}

}  // namespace

int TQueueReport::ExitCode() const {
  int code = 0;
  // The worst finding decides, whatever the order: a note and a warning give 1, one error among
  // them gives 2, no findings give 0.
  for (const TFinding& finding : Findings)
    code = std::max(code, finding.Severity == svError ? 2 : finding.Severity == svWarning ? 1 : 0);
  return code;
}

std::string ActionCode(TRecordAction action) {
  std::string code;
  // The cast keeps one byte per character, so action names must stay ASCII. Blanks become hyphens
  // to make a single word.
  for (char16_t c : RecordActionName(action)) code += c == u' ' ? '-' : static_cast<char>(c);
  return code;
}

// What an all-or-nothing run cannot put back: an installer's or a
// self-extractor's own effects. Such a line before a file line runs even
// when that file line then fails and the rest is undone.
void CheckAllOrNothingOrder(TQueueReport& report) {
  // An empty line has no action and belongs to no group.
  const auto is = [](const TLineReport& line, std::initializer_list<TRecordAction> actions) {
    return line.Action && std::find(actions.begin(), actions.end(), *line.Action) != actions.end();
  };
  using A = TRecordAction;
  const std::initializer_list<A> programs = {A::raInstallerWithParameters, A::raInstallerKept,
                                             A::raSfxAfterMove, A::raSfx, A::raInstaller};
  // Lines that change no file of their own. An action in neither list counts as a file line, among
  // them zip archives and deletions, so a new action is treated as one until it is added here.
  const std::initializer_list<A> notFileLines = {A::raKillOnly, A::raReport, A::raProgressWindow,
                                                 A::raAllOrNothing, A::raNothing};
  if (!std::any_of(report.Lines.begin(), report.Lines.end(),
                   [&](const TLineReport& line) { return is(line, {A::raAllOrNothing}); }))
    return;
  const TLineReport* program = nullptr;
  for (const TLineReport& line : report.Lines) {
    if (!line.Action) continue;
    if (is(line, programs)) {
      // A later program line neither replaces the first nor counts as a file line, although it
      // also moves a file.
      if (!program) program = &line;
    } else if (program && !is(line, notFileLines)) {
      report.Findings.push_back(
          {program->Number, svWarning, "all-or-nothing-program-first",
           u"the program this line starts runs before the file line " + ToDecimal(line.Number) +
               u": if a later line fails, the run puts every file back but cannot undo what the "
               u"program did; put it after the file lines"});
      // One finding for the whole queue is enough: the advice is the same for every further pair.
      return;
    }
  }
}

// Needs a platform installed beforehand, for the conversion and, with bCheckFiles, for the
// attributes. The sequence of calls below is fixed by what each leaves in the report for the next.
TQueueReport ExplainQueue(const std::string& queueBytes, const TRunContext& context) {
  TQueueReport report;
  std::u16string mainProgramPath = context.MainProgramPath;
  std::u16string relaunchArguments;
  // The updater's first argument is its main program, so it takes precedence over a path given on
  // its own. Relaunch arguments exist only on this way; otherwise they stay empty.
  if (context.Arguments && !context.Arguments->empty()) {
    mainProgramPath = (*context.Arguments)[0];
    relaunchArguments = RelaunchArgumentsOf(ArgumentStringOf(*context.Arguments));
  }
  const std::u16string queueText = Platform().MultiByteToWideChar(CpAcp, queueBytes);
  // Asked of the whole text before any line is explained, because the wording of failures on
  // earlier lines depends on it.
  report.bAllOrNothing = AsksAllOrNothing(queueText);
  std::size_t mainProgramLine = 0;
  // The queue is searched only when neither the arguments nor the context named the program. Lines
  // count from 1, so mainProgramLine stays 0 unless the name came from here.
  if (mainProgramPath.empty()) mainProgramPath = MainProgramLineTarget(queueText, mainProgramLine);
  if (mainProgramPath.empty()) mainProgramPath = UnknownMainProgram;
  if (mainProgramLine != 0)
    report.Setup.push_back({"main-program",
                            {mainProgramPath},
                            u"the main program is " + mainProgramPath + u", as line " +
                                ToDecimal(mainProgramLine) +
                                u" names it (neither --main nor --args is given)"});

  ExplainSetup(report, context, mainProgramPath, queueText.empty());
  // No line, completion or outcome follows: the setup and this error are the whole report of an
  // empty queue.
  if (queueText.empty()) {
    report.Findings.push_back({0, svError, "empty-queue",
                               u"the queue is empty: the run ends at once, nothing is waited "
                               u"for, swept or started, and the application is not relaunched"});
    return report;
  }

  // Looked for in the raw bytes, since after the conversion the mark is just some characters of
  // the first path. A file shorter than the mark compares as unequal.
  if (queueBytes.compare(0, 3, "\xEF\xBB\xBF") == 0 || queueBytes.compare(0, 2, "\xFF\xFE") == 0 ||
      queueBytes.compare(0, 2, "\xFE\xFF") == 0)
    report.Findings.push_back(
        {1, svWarning, "byte-order-mark",
         u"the file starts with a byte-order mark: the queue is ANSI text, and the "
         u"mark's bytes become characters of the first line's path"});
  TLineExplainer explainer(report, mainProgramPath, context);
  std::size_t lines = 0;
  // The walk returns what stands after the last CR LF, which is text the updater does not run.
  report.IgnoredText =
      ForEachQueueLine(queueText, [&](std::size_t number, std::u16string_view line) {
        explainer.Explain(number, line);
        lines = number;
        // Explain has just added this line, so back() is the right one. Lines without an action
        // have nothing on disk to compare.
        if (context.bCheckFiles && report.Lines.back().Action)
          CheckFiles(report, report.Lines.back(), mainProgramPath);
      });
  if (!report.IgnoredText.empty()) {
    const bool bNoLineRuns =
        std::none_of(report.Lines.begin(), report.Lines.end(),
                     [](const TLineReport& line) { return line.Action.has_value(); });
    const TSeverity severity = bNoLineRuns ? svError : svWarning;
    // Besides its own check this sets the number that the next finding carries, so the two calls
    // must stay in this order.
    explainer.CheckLineEnds(lines + 1, report.IgnoredText, severity);
    explainer.Find(severity, "text-after-last-line",
                   std::u16string(bNoLineRuns ? u"no line of the queue runs: " : u"") +
                       u"the text after the last CR LF is not a line and never runs: " +
                       Quoted(report.IgnoredText));
  }
  std::vector<std::u16string> queuePaths{context.QueuePath};
  if (context.Arguments) queuePaths.push_back(QueueFilePathOf(*context.Arguments));
  CheckReportPath(report, queueText, queuePaths, mainProgramPath);
  CheckAllOrNothingOrder(report);
  // FinishMode has its final value only now that every main program line was seen.
  ExplainCompletion(report, mainProgramPath, relaunchArguments);
  ExplainOutcome(report, context.UpdaterName);
  return report;
}

}  // namespace velmor::checker
