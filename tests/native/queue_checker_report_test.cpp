// The queue checker's report: the action every line gets, the traps it
// warns of, the paths and command lines it announces, and the run state it
// derives from an updater command line.
#include "tools/velmor_queue/queue_report.h"

#include "app/command_line.h"
#include "tests/native/test_support.h"

namespace velmor::checker {
namespace {

// The main program that Explain assumes unless a row gives another. A main program line naming a
// different file, such as C:\App\new.exe, then draws main-target-differs.
constexpr char16_t Main[] = u"C:\\App\\main.exe";

// Feeds queue text to ExplainQueue and compares the report it returns, without running an update.
// Explain hands over the main program path and working directory directly, while
// ExplainWithArguments lets the report derive the run state from an updater command line. The
// helpers below flatten actions, findings and steps into strings, so that a table row can state
// the expected report and a failure prints readably.
class QueueChecker : public TFakeTest {
 protected:
  // The working directory matters to archive lines: it is the folder they extract to, and an empty
  // one gives zip-directory-unknown.
  TQueueReport Explain(const std::string& queue, const std::u16string& mainProgramPath = Main,
                       const std::u16string& workingDirectory = u"C:\\App\\") {
    TRunContext context;
    context.MainProgramPath = mainProgramPath;
    context.WorkingDirectory = workingDirectory;
    return ExplainQueue(queue, context);
  }
  TQueueReport ExplainWithArguments(const std::string& queue, const std::u16string& arguments) {
    TRunContext context;
    // The program name goes in front because the split list starts with the program itself, as a
    // real command line does. The main program path is left unset in the context, so it has to
    // come from the arguments.
    context.Arguments = SplitCommandLine(u"VelmorUpdater.exe " + arguments);
    return ExplainQueue(queue, context);
  }
};

std::vector<std::string> ActionsOf(const TQueueReport& report) {
  std::vector<std::string> actions;
  // An empty line has no action but keeps its place in the list, so position i in the result still
  // stands for queue line i + 1. Text after the last CR LF gets no entry.
  for (const TLineReport& line : report.Lines)
    actions.push_back(line.Action ? ActionCode(*line.Action) : "empty");
  return actions;
}

// "line:code", errors marked with "!".
std::vector<std::string> FindingsOf(const TQueueReport& report) {
  std::vector<std::string> findings;
  for (const TFinding& f : report.Findings)
    findings.push_back(std::to_string(f.Line) + ":" + f.Code + (f.Severity == svError ? "!" : ""));
  return findings;
}

// "kind value value ..." per step.
std::vector<std::string> StepsOf(const std::vector<TStep>& steps) {
  std::vector<std::string> out;
  for (const TStep& step : steps) {
    std::string text = step.Kind;
    // An empty value still adds its blank, which is why some expected steps end in one, such as
    // "relaunch-arguments ". When and Text are not part of the result and are tested separately.
    for (const std::u16string& value : step.Values) text.append(" ").append(U8(value));
    out.push_back(text);
  }
  return out;
}

// Each row is a whole queue, because several findings depend on the other lines: report-not-first
// needs an earlier report, and all-or-nothing-program-first needs a file line after the program.
TEST_F(QueueChecker, EveryLineGetsTheUpdatersActionAndEveryTrapIsNamed) {
  using TList = std::vector<std::string>;
  // The last two members have defaults, so only rows about the paths give them. The NUL row passes
  // its length, since a plain literal would end at the NUL: 12 characters of path, the NUL, 10 for
  // "|3|killexe" and 2 for CR LF make 25. Its action is a plain replacement because the kind after
  // the NUL is not read. In the byte order mark row the literal is split so that the C of the path
  // does not become part of the hex escape.
  struct TCase {
    std::string Queue;
    TList Actions, Findings;
    int ExitCode;
    std::u16string MainProgramPath = Main;
    std::u16string WorkingDirectory = u"C:\\App\\";
  } cases[] = {
      {"C:\\App\\main.exe|0|mainexe|keeplink|restart\r\nC:\\App\\core.dll\r\nC:\\App\\setup.exe|2|"
       "nodelete\r\n",
       {"main-program-replacement", "plain-replacement", "installer-kept"},
       {},
       0},
      {"\r\nC:\\App\\a.dll\r\n", {"empty", "plain-replacement"}, {}, 0},
      // No line runs: errors. One lone line feed among CR LF lines: a warning.
      {"C:\\App\\a.dll\nC:\\App\\b.dll\n", {}, {"1:lone-line-feed!", "1:text-after-last-line!"}, 2},
      {"C:\\App\\a.dll\r\nC:\\App\\b.dll\nC:\\App\\c.dll\r\n",
       {"plain-replacement", "plain-replacement"},
       {"2:lone-line-feed"},
       1},
      {"C:\\App\\a.dll\rC:\\App\\b.dll\r\n", {"plain-replacement"}, {"1:lone-carriage-return"}, 1},
      {"C:\\App\\a.dll\r\nC:\\App\\b.dll", {"plain-replacement"}, {"2:text-after-last-line"}, 1},
      {"\xEF\xBB\xBF"
       "C:\\App\\a.dll\r\n",
       {"plain-replacement"},
       {"1:byte-order-mark"},
       1},
      {"C:\\App\\a.dll|9|x\r\n", {"nothing"}, {"1:no-record-shape"}, 1},
      {"C:\\App\\a.dll|0|zip\r\n", {"nothing"}, {"1:no-record-shape"}, 1},
      {"C:\\App\\a.exe| 2 |nodelete\r\n", {"installer-kept"}, {"1:kind-blanks"}, 1},
      {"C:\\App\\a.exe|02|nodelete\r\n", {"nothing"}, {"1:kind-leading-zeros"}, 1},
      {"C:\\App\\a.dll\r\nC:\\App\\main.exe|0|mainexe|keeplink\r\n",
       {"plain-replacement", "main-program-replacement"},
       {},
       0},
      {"C:\\App\\main.exe|0|mainexe|keeplink|norestart|x\r\n",
       {"main-program-replacement"},
       {"1:extra2-ignored"},
       1},
      {"C:\\App\\tool.exe|1|Tool.lnk.bak\r\n",
       {"replacement-with-desktop-shortcut"},
       {"1:shortcut-not-lnk!"},
       2},
      {"C:\\App\\tool.exe|1|Tool.LNK\r\n", {"replacement-with-desktop-shortcut"}, {}, 0},
      {"C:\\App\\tool.exe|1|exerandom\r\n", {"random-name-copy"}, {"1:exerandom-three-fields!"}, 2},
      {"C:\\App\\tool.exe|1|exerandom|C:\\dir.lnk\\Tool\r\n",
       {"random-name-copy"},
       {"1:shortcut-not-lnk!"},
       2},
      {"C:\\App\\setup.msi|2|nodelete\r\n", {"installer-kept"}, {"1:installer-not-exe!"}, 2},
      // A command script runs, but nothing waits for it.
      {"C:\\App\\setup.bat|2|nodelete\r\n",
       {"installer-kept"},
       {"1:installer-script-not-waited"},
       1},
      {"C:\\App\\setup.cmd|2|setup\r\n", {"installer"}, {"1:installer-script-deleted!"}, 2},
      {"C:\\App\\data.zip|2|zip|nodelete\r\n", {"zip-archive"}, {}, 0},
      {"C:\\App\\data.zip|2|zip|nodelete|x\r\n", {"zip-archive"}, {"1:zip-nodelete-ignored"}, 1},
      {"C:\\App\\data.zip|2|zip\r\n", {"zip-archive"}, {"1:zip-directory-unknown"}, 1, Main, u""},
      {"C:\\A+B\\a.dll\r\n",
       {"plain-replacement"},
       {"0:plus-in-main-path"},
       1,
       u"C:\\A+B\\main.exe"},
      {"", {}, {"0:empty-queue!"}, 2},
      // Without --main the main program line names the main program.
      {"C:\\My+App\\main.exe|0|mainexe|keeplink\r\n",
       {"main-program-replacement"},
       {"0:plus-in-main-path"},
       1,
       u""},
      {"C:\\App\\a.dll\r\nC:\\App\\new.exe|0|mainexe\r\n",
       {"plain-replacement", "main-program-replacement"},
       {},
       0,
       u""},
      {"C:\\App\\a.dll|7\r\n", {"plain-replacement"}, {"1:kind-not-read"}, 1},
      {"C:\\App\\a.dll | 0 | mainexe\r\n",
       {"main-program-replacement"},
       {"1:target-blanks", "1:kind-blanks", "1:main-target-differs"},
       1},
      {"C:\\App\\new.exe|0|mainexe\r\n",
       {"main-program-replacement"},
       {"1:main-target-differs"},
       1},
      {std::string("C:\\App\\a.dll\0|3|killexe\r\n", 25),
       {"plain-replacement"},
       {"1:nul-character"},
       1},
      {"C:\\App\\a.exe|2|NODELETEPARAM\r\nC:\\App\\b.exe|2|RarSfx\r\nC:\\App\\c.exe|2| ZIP \r\n"
       "C:\\App\\d.exe|2|setup\r\nC:\\App\\e.exe|3|killexe\r\nC:\\App\\f.exe|4|deletefile\r\n"
       "C:\\App\\g.exe|5|onlykillexe\r\nC:\\App\\h.exe|2|rarsfxnodelete\r\nC:\\App\\i.exe|3|"
       "deletefile\r\n",
       {"installer-with-parameters", "self-extracting-archive", "zip-archive", "installer",
        "kill-then-replace", "delete-file", "kill-only",
        "self-extracting-archive-after-a-successful-move", "nothing"},
       {"9:no-record-shape"},
       1},
      {"C:\\Logs\\run.txt|6|report\r\nC:\\App\\a.dll\r\nC:\\Logs\\two.txt|6|Report\r\n",
       {"report", "plain-replacement", "report"},
       {"3:report-not-first"},
       1},
      {"C:\\App\\a.dll\r\nC:\\App\\A.DLL|6|report\r\n",
       {"plain-replacement", "report"},
       {"2:report-names-replaced-file"},
       1},
      {"C:\\App\\Main.exe|6|report\r\n", {"report"}, {"1:report-names-replaced-file"}, 1},
      {"C:\\App\\a.dll.uTMP|6|report\r\n", {"report"}, {"1:report-names-staged-file"}, 1},
      {"C:\\App\\a.exe|5|onlykillexe\r\nC:\\App\\a.exe|6|report\r\n",
       {"kill-only", "report"},
       {},
       0},
      {"C:\\App\\a.dll|6\r\n", {"plain-replacement"}, {"1:kind-not-read"}, 1},
      {"Velmor Editor|6|progress\r\nC:\\App\\a.dll\r\nOther| 6 |PROGRESS\r\n",
       {"progress-window", "plain-replacement", "progress-window"},
       {"3:kind-blanks", "3:progress-not-first"},
       1},
      // All or nothing: a program that runs before a file line is not undone.
      {"*|6|allornothing\r\nC:\\App\\setup.exe|2|nodelete\r\nC:\\App\\a.exe|5|onlykillexe\r\n"
       "C:\\App\\a.dll\r\n",
       {"all-or-nothing", "installer-kept", "kill-only", "plain-replacement"},
       {"2:all-or-nothing-program-first"},
       1},
      {"C:\\App\\a.dll\r\nC:\\App\\x.exe|2|rarsfx\r\nC:\\App\\s.exe|2|setup\r\n*|6|"
       "AllOrNothing\r\n",
       {"plain-replacement", "self-extracting-archive", "installer", "all-or-nothing"},
       {},
       0},
      {"C:\\App\\setup.exe|2|nodelete\r\nC:\\App\\a.dll\r\n*|6|allornothings\r\n",
       {"installer-kept", "plain-replacement", "nothing"},
       {"3:no-record-shape"},
       1},
  };
  // A kind counts only with a word after it: "a.dll|7" has two fields and stays a plain
  // replacement with a warning, while "a.dll|9|x" has the shape of a record but matches none, so
  // nothing is done for it.
  for (const TCase& c : cases) {
    const TQueueReport report = Explain(c.Queue, c.MainProgramPath, c.WorkingDirectory);
    // Whole lists are compared, so an additional finding fails a row just as a missing one does,
    // and the order of findings counts too.
    EXPECT_EQ(ActionsOf(report), c.Actions) << c.Queue;
    EXPECT_EQ(FindingsOf(report), c.Findings) << c.Queue;
    // The worst finding decides the code: 2 as soon as one is an error, 1 when there are only
    // warnings, 0 for none.
    EXPECT_EQ(report.ExitCode(), c.ExitCode) << c.Queue;
  }
}

// The expected steps are in the order the run takes them. Parts known only at run time stay as
// placeholders: the user's desktop, and the date and number in the name of a dated copy.
TEST_F(QueueChecker, AnnouncesThePathsAndCommandLinesOfEachAction) {
  using TList = std::vector<std::string>;
  // Several rows pin where a path comes from. For new.exe as the main program line, the process to
  // kill and the staged file are named after the line's target, but the move ends at the main
  // program's path, C:\App\main.exe. For t.v2.exe only the last extension is split off, so the
  // dated copy begins with t.v2. An unknown word after kind 2, "other", still means an installer:
  // it is run with the main program's path as its argument and deleted afterwards.
  struct TCase {
    std::string Line;
    TList Steps;
  } cases[] = {
      {"C:\\App\\s.exe|2|nodeleteParam|/S /D=C:\\x",
       {"move C:\\App\\s.exe.uTMP C:\\App\\s.exe", "run \"C:\\App\\s.exe\" /S /D=C:\\x",
        "wait C:\\App\\s.exe"}},
      {"C:\\App\\s.exe|2|nodeleteParam",
       {"move C:\\App\\s.exe.uTMP C:\\App\\s.exe", "run \"C:\\App\\s.exe\"",
        "wait C:\\App\\s.exe"}},
      {"C:\\App\\s.exe|2|rarsfx",
       {"move C:\\App\\s.exe.uTMP C:\\App\\s.exe", "run \"C:\\App\\s.exe\" \"-dC:\\App\"",
        "wait C:\\App\\s.exe"}},
      {"C:\\App\\s.exe|2|other",
       {"move C:\\App\\s.exe.uTMP C:\\App\\s.exe", "run \"C:\\App\\s.exe\" \"C:\\App\\main.exe\"",
        "wait C:\\App\\s.exe", "delete C:\\App\\s.exe"}},
      {"C:\\App\\d.zip|2|zip",
       {"move C:\\App\\d.zip.uTMP C:\\App\\d.zip", "extract C:\\App\\d.zip C:\\App\\",
        "delete C:\\App\\d.zip"}},
      {"C:\\App\\d.zip|2|zip|nodelete",
       {"move C:\\App\\d.zip.uTMP C:\\App\\d.zip", "extract C:\\App\\d.zip C:\\App\\",
        "keep C:\\App\\d.zip"}},
      {"C:\\App\\new.exe|0|mainexe|norestart",
       {"finish-mode norestart", "kill new.exe", "move C:\\App\\new.exe.uTMP C:\\App\\main.exe"}},
      {"C:\\App\\main.exe|0|mainexe|keeplink",
       {"retarget C:\\App\\main.exe", "kill main.exe",
        "move C:\\App\\main.exe.uTMP C:\\App\\main.exe"}},
      {"C:\\App\\t.exe|1|Tool.lnk",
       {"kill t.exe", "move C:\\App\\t.exe.uTMP C:\\App\\t.exe",
        "shortcut <user's desktop>\\Tool.lnk C:\\App\\t.exe"}},
      {"C:\\App\\t.v2.exe|1|exerandom|T.lnk",
       {"kill t.v2.exe", "move C:\\App\\t.v2.exe.uTMP C:\\App\\t.v2.exe",
        "copy C:\\App\\t.v2.exe C:\\App\\t.v2<yymmdd><0-999>.exe",
        "shortcut <user's desktop>\\T.lnk C:\\App\\t.v2<yymmdd><0-999>.exe"}},
      {"C:\\App\\t.exe|3|killexe",
       {"kill-until-gone t.exe", "move C:\\App\\t.exe.uTMP C:\\App\\t.exe"}},
      {"C:\\App\\t.exe|5|onlykillexe", {"kill-until-gone t.exe"}},
      {"C:\\App\\old.dll|4|deletefile", {"delete C:\\App\\old.dll"}},
      {"C:\\Logs\\run.txt|6|report", {"report C:\\Logs\\run.txt"}},
      {"Velmor Editor|6|progress", {"progress-window Velmor Editor"}},
  };
  for (const TCase& c : cases) {
    const TQueueReport report = Explain(c.Line + "\r\n");
    // Fatal, because the next line indexes the first entry.
    ASSERT_EQ(report.Lines.size(), 1u) << c.Line;
    EXPECT_EQ(StepsOf(report.Lines[0].Steps), c.Steps) << c.Line;
  }
}

// The finding's message (or "none") of the given code.
std::string MessageOf(const TQueueReport& report, const std::string& code) {
  // Returns the message of the first finding with the code, so a queue used with this helper
  // should raise that code once. "none" makes a missing finding show up in the failure text.
  for (const TFinding& f : report.Findings)
    if (f.Code == code) return U8(f.Message);
  return "none";
}

// Each message says what the updater then does.
TEST_F(QueueChecker, MessagesSayWhatTheUpdaterDoes) {
  // The rows hold finished reports instead of queues because one of them needs
  // ExplainWithArguments. There the command line has exactly three arguments, so its last one, 0,
  // is taken as the queue's path and not as a finish mode.
  struct TCase {
    TQueueReport Report;
    std::string Code, Part;
  } cases[] = {
      {Explain("C:\\App\\a.exe|02|nodelete\r\n"), "kind-leading-zeros",
       "only a single digit 0 to 6 is"},
      {ExplainWithArguments("C:\\App\\a.dll\r\n", u"C:\\App\\main.exe +/silent 0"),
       "queue-path-digit", "ends at once, doing nothing and relaunching nothing"},
      {Explain("C:\\App\\s.cmd|2|setup\r\n"), "installer-script-deleted",
       "the updater deletes it, mostly before the command interpreter has read it"},
      {Explain("C:\\App\\s.bat|2|rarsfxnodelete\r\n"), "installer-script-not-waited",
       "the run goes on while it is still running"},
      {Explain("C:\\App\\s.msi|2|setup\r\n"), "installer-not-exe",
       "only a program file or a command script can be, so it never runs (and is deleted)"},
  };
  for (const TCase& c : cases)
    EXPECT_NE(MessageOf(c.Report, c.Code).find(c.Part), std::string::npos)
        << c.Code << ": " << MessageOf(c.Report, c.Code);
}

// The updater keeps an archive whose extraction failed.
TEST_F(QueueChecker, DeletesOnlyAWhollyExtractedArchive) {
  const TQueueReport report = Explain("C:\\App\\d.zip|2|zip\r\n");
  ASSERT_EQ(report.Lines.size(), 1u);
  const TStep& last = report.Lines[0].Steps.back();
  EXPECT_EQ(last.Kind, "delete");
  // The condition must be "extracted" and not merely "moved": an archive that was put in place but
  // could not be unpacked stays on disk.
  EXPECT_EQ(last.When, "extracted");
  EXPECT_NE(ToUtf8(last.Text).find("after a failed extraction it is kept"), std::string::npos);
}

// A queue with the all-or-nothing line puts every change back after a
// failure or an error and relaunches the old program: no message may say
// that nothing follows the error.
TEST_F(QueueChecker, AllOrNothingChangesWhatAFailureOrAnErrorLeadsTo) {
  // Appended after the line under test, so that line remains number 1 and Lines[0] even though the
  // setting covers the whole queue.
  constexpr char Aon[] = "*|6|allornothing\r\n";
  // The first two rows use the same faulty shortcut line without and with the all-or-nothing line,
  // so the difference in the message comes from that line alone. The last row needs bCheckFiles,
  // because a missing staged file is only found by looking; the fake holds no gone.dll.uTMP.
  struct TCase {
    std::string Queue, Code, Part;
    bool bCheckFiles;
  } cases[] = {
      {"C:\\App\\t.exe|1|Tool.lnk.bak\r\n", "shortcut-not-lnk",
       "the sweep and the relaunch do not happen", false},
      {std::string("C:\\App\\t.exe|1|Tool.lnk.bak\r\n") + Aon, "shortcut-not-lnk",
       "every file change it made is put back, the old program is relaunched", false},
      {std::string("C:\\App\\t.exe|1|exerandom\r\n") + Aon, "exerandom-three-fields",
       "after the copy the run ends here: every file change it made is put back", false},
      {std::string("C:\\App\\gone.dll\r\n") + Aon, "staged-missing",
       "does not do its work, and the run puts every change back", true},
  };
  for (const TCase& c : cases) {
    TRunContext context;
    context.MainProgramPath = Main;
    context.bCheckFiles = c.bCheckFiles;
    const TQueueReport report = ExplainQueue(c.Queue, context);
    EXPECT_NE(MessageOf(report, c.Code).find(c.Part), std::string::npos)
        << c.Code << ": " << MessageOf(report, c.Code);
  }
  // Gives the explanation of the first step of the wanted kind in the queue's first line, so the
  // line asked about has to come before the all-or-nothing line.
  const auto textOf = [&](const std::string& queue, const std::string& kind) {
    const TQueueReport report = Explain(queue);
    for (const TStep& step : report.Lines[0].Steps)
      if (step.Kind == kind) return U8(step.Text);
    return std::string("none");
  };
  EXPECT_NE(textOf(std::string("C:\\App\\d.zip|2|zip\r\n") + Aon, "extract")
                .find("a failed extraction fails the line, and the run puts every change back"),
            std::string::npos);
  EXPECT_NE(textOf(std::string("C:\\App\\old.dll|4|deletefile\r\n") + Aon, "delete")
                .find("steps aside until the run ends"),
            std::string::npos);
  // Without the all-or-nothing line the file is simply deleted, and the text must not speak of
  // setting it aside.
  EXPECT_EQ(textOf("C:\\App\\old.dll|4|deletefile\r\n", "delete").find("aside"), std::string::npos);
}

// Whatever cuts a run, the start that finishes it makes a program or an
// extraction whose end is not recorded again; a line whose staged file is
// there again runs from its start.
TEST_F(QueueChecker, SaysWhatTheStartThatFinishesACutOffRunMakesAgain) {
  // The split is between work that leaves no trace of having finished, such as starting a program
  // or unpacking an archive, and plain moves, kills and deletes, which need no such warning.
  struct TCase {
    std::string Line;
    bool bMadeAgain;
  } cases[] = {
      {"C:\\App\\s.exe|2|nodeleteParam|/S", true},
      {"C:\\App\\s.exe|2|nodelete", true},
      {"C:\\App\\s.exe|2|rarsfx", true},
      {"C:\\App\\s.exe|2|rarsfxnodelete", true},
      {"C:\\App\\s.exe|2|setup", true},
      {"C:\\App\\d.zip|2|zip", true},
      {"C:\\App\\d.zip|2|zip|nodelete", true},
      {"C:\\App\\a.dll", false},
      {"C:\\App\\a.dll|3|killexe", false},
      {"C:\\App\\a.dll|4|deletefile", false},
  };
  // Tested apart from the table because its text differs: the dated name was chosen by the run
  // that was cut off, and the finishing start has to use that name again. The entry is copied,
  // since a reference into the temporary report would dangle after this statement.
  const TLineReport dated = Explain("C:\\App\\t.exe|1|exerandom|T.lnk\r\n").Lines[0];
  ASSERT_EQ(dated.CutOff.size(), 1u);
  EXPECT_NE(U8(dated.CutOff[0].Text).find("copies again under the name the cut-off run chose"),
            std::string::npos);
  for (const TCase& c : cases) {
    const TLineReport line = Explain(c.Line + "\r\n").Lines[0];
    ASSERT_EQ(line.CutOff.size(), c.bMadeAgain ? 1u : 0u) << c.Line;
    // The remaining checks read CutOff[0], which does not exist for these lines.
    if (!c.bMadeAgain) continue;
    const std::string path = U8(line.Fields[qfTargetPath]);
    // The step names the target path and not the staged one; the staged path appears only in the
    // text, as the condition for running the line from its start.
    EXPECT_EQ(StepsOf(line.CutOff), std::vector<std::string>{"after-a-cut " + path}) << c.Line;
    EXPECT_EQ(line.CutOff[0].When, "cut-off");
    const std::string text = U8(line.CutOff[0].Text);
    for (const std::string& part : {std::string("at least once"), path + ".uTMP is staged again, "
                                                                         "the line runs from its "
                                                                         "start"})
      EXPECT_NE(text.find(part), std::string::npos) << c.Line << ": " << text;
  }
}

// The outcome: the result line the report will hold in each outcome, in the
// report's own words, and who finishes a run that is cut off.
TEST_F(QueueChecker, TellsTheResultLineOfEachOutcomeAndWhoFinishesACut) {
  using TList = std::vector<std::string>;
  // Added as the last line where a row wants a report. Without it the outcome has no result lines,
  // only "no-report" and the cut-off step.
  const std::string report = "C:\\Data\\r.txt|6|report\r\n";
  // The expected counts show which lines are counted. In the second row a file, an installer and
  // the report line make 3. The third queue has four lines, yet its result also says "of 3 lines",
  // because the empty one is left out. With all-or-nothing the failure result is "undone", naming
  // the line that failed, in place of a number of failed lines.
  struct TCase {
    std::string Queue;
    std::u16string Updater;
    TList Outcome;
    std::string CutOffPart;
  } cases[] = {
      {"C:\\App\\a.dll\r\n",
       u"VelmorUpdater.exe",
       {"no-report", "cut-off"},
       "RunOnce key of the machine"},
      {"C:\\App\\a.dll\r\nC:\\App\\s.exe|2|nodelete\r\n" + report,
       u"VelmorUpdater-user.exe",
       {"result result: ok", "result result: failed N of 3 lines",
        "result result: error <kind>: <message>", "after-result", "cut-off"},
       "RunOnce key of the user"},
      {"C:\\App\\a.dll\r\n\r\n*|6|allornothing\r\n" + report,
       u"VelmorUpdater.exe",
       {"result result: ok", "result result: undone: line N failed (<error>)",
        "result result: failed 0 of 3 lines, K old file left for the next start", "after-result",
        "cut-off"},
       "that start puts back the cut-off run's changes too"},
  };
  for (const TCase& c : cases) {
    TRunContext context;
    context.MainProgramPath = Main;
    // The updater's name selects the RunOnce key in the text: the machine's for VelmorUpdater.exe,
    // the user's for VelmorUpdater-user.exe.
    context.UpdaterName = c.Updater;
    const TQueueReport explained = ExplainQueue(c.Queue, context);
    EXPECT_EQ(StepsOf(explained.Outcome), c.Outcome) << c.Queue;
    // The cut-off step is the last one in each row, whatever number of result lines comes before
    // it.
    const std::string cutOff = U8(explained.Outcome.back().Text);
    for (const std::string& part :
         {c.CutOffPart, std::string("the next start with the same arguments"),
          "a start of " + U8(c.Updater) + " without arguments", std::string("the next logon"),
          std::string("TUpdateQueue::FinishCutOffUpdate")})
      EXPECT_NE(cutOff.find(part), std::string::npos) << part << " in " << cutOff;
  }
  const TQueueReport explained = Explain("C:\\App\\a.dll\r\n" + report);
  EXPECT_NE(U8(explained.Outcome[0].Text).find("\"The result line\" in docs/queue-format.md"),
            std::string::npos);
  // Index 3 is the after-result step, behind the ok, failed and error results. The command line
  // has two arguments, so 2 is the finish mode norestart and not a queue path.
  EXPECT_NE(U8(ExplainWithArguments("C:\\App\\a.dll\r\n" + report, u"C:\\App\\main.exe 2")
                   .Outcome[3]
                   .Text)
                .find("\"relaunch: none (finish mode norestart)\" comes before it"),
            std::string::npos);
}

TEST_F(QueueChecker, WarnsOfAReportOnTheQueueFileTheUpdaterWouldRefuse) {
  // The report path differs from the queue path only in letter case, and the two must still be
  // taken for the same file.
  const std::string queue = "C:\\App\\a.dll\r\nc:\\work\\QUEUE.txt|6|report\r\n";
  // The queue's path can reach the check in two ways: here as the third updater argument, and
  // below as QueuePath set directly in the context.
  EXPECT_EQ(FindingsOf(ExplainWithArguments(queue, u"C:\\App\\main.exe 0 C:\\Work\\queue.txt")),
            std::vector<std::string>{"2:report-names-queue"});
  TRunContext explained;
  explained.QueuePath = u"C:\\Work\\queue.txt";
  EXPECT_EQ(FindingsOf(ExplainQueue(queue, explained)),
            std::vector<std::string>{"2:report-names-queue"});
  // With two arguments the run uses its default queue in the temporary folder, so the report path
  // no longer collides with it.
  EXPECT_TRUE(FindingsOf(ExplainWithArguments(queue, u"C:\\App\\main.exe 0")).empty());
}

TEST_F(QueueChecker, DerivesTheRunStateFromTheUpdatersCommandLine) {
  using TList = std::vector<std::string>;
  // The queue a run reads when its command line does not name one, under the fake's temporary
  // folder.
  const std::string temp = "C:\\Users\\test\\AppData\\Local\\Temp\\VelmorQueue.txt";
  // The number of arguments decides how the last one is read. "main.exe +/silent x 2" has four, so
  // 2 is the finish mode norestart and the default queue is used; "main.exe +/silent 2" has three,
  // so 2 is the queue's path and the mode stays restart. Relaunch arguments begin after the first
  // plus sign, even one inside the main program's path: C:\A+B\main.exe 0 gives "B\main.exe 0".
  // With norestart there is no wait for the main program, and the setup ends in "nothing".
  struct TCase {
    std::u16string Arguments;
    TList Setup, Findings;
  } cases[] = {
      {u"C:\\App\\main.exe 0",
       {"queue " + temp, "finish-mode restart", "relaunch-arguments ", "wait C:\\App\\main.exe"},
       {}},
      {u"C:\\App\\main.exe +/silent x 2",
       {"queue " + temp, "finish-mode norestart", "relaunch-arguments /silent x 2", "nothing"},
       {}},
      // Exactly three arguments: the third names the queue file.
      {u"C:\\App\\main.exe +/silent 2",
       {"queue 2", "finish-mode restart", "relaunch-arguments /silent", "wait C:\\App\\main.exe"},
       {"0:queue-path-digit!"}},
      {u"C:\\App\\main.exe 1 D:\\Work\\list.txt",
       {"queue D:\\Work\\list.txt", "finish-mode externsetup", "relaunch-arguments ",
        "wait C:\\App\\main.exe"},
       {}},
      {u"C:\\App\\main.exe",
       {"queue " + temp, "finish-mode restart", "relaunch-arguments ", "wait C:\\App\\main.exe"},
       {}},
      {u"C:\\A+B\\main.exe 0",
       {"queue " + temp, "finish-mode restart", "relaunch-arguments B\\main.exe 0",
        "wait C:\\A+B\\main.exe"},
       {"0:plus-in-main-path"}},
      {u"\"C:\\My App\\main.exe\" +/x 0",
       {"queue 0", "finish-mode restart", "relaunch-arguments /x", "wait C:\\My App\\main.exe"},
       {"0:queue-path-digit!"}},
      {u"SpecifyKiller main.exe", {}, {"0:not-an-update-run"}},
  };
  for (const TCase& c : cases) {
    const TQueueReport report = ExplainWithArguments("C:\\App\\a.dll\r\n", c.Arguments);
    // The last row is no update run at all, so its setup must be empty and the finding is all
    // there is.
    EXPECT_EQ(StepsOf(report.Setup), c.Setup) << U8(c.Arguments);
    EXPECT_EQ(FindingsOf(report), c.Findings) << U8(c.Arguments);
  }
}

TEST_F(QueueChecker, TheFinishModeEndsAsTheCommandLineThenTheMainProgramLinesLeaveIt) {
  // The command line sets the mode first, then each main program line that carries a mode replaces
  // it. The second row starts as norestart through its 2 and ends as restart; in the third the
  // later line's externsetup wins, which adds the wait and the delete before the start. The fourth
  // also has keeplink, so a restore step follows the sweep although nothing is started again.
  struct TCase {
    std::u16string Arguments;
    std::string Queue;
    std::vector<std::string> Completion;
  } cases[] = {
      {u"C:\\App\\main.exe +-updated x 2",
       "C:\\App\\a.dll\r\n",
       {"sweep C:\\App\\*.uTMP", "nothing"}},
      {u"C:\\App\\main.exe +-updated x 2",
       "C:\\App\\main.exe|0|mainexe|restart\r\n",
       {"sweep C:\\App\\*.uTMP", "start \"C:\\App\\main.exe\" -updated x 2"}},
      {u"C:\\App\\main.exe 0",
       "C:\\App\\main.exe|0|mainexe|norestart|restart\r\nC:\\App\\main.exe|0|mainexe|"
       "externsetup\r\n",
       {"sweep C:\\App\\*.uTMP", "wait C:\\App\\main.exe", "delete C:\\App\\main.exe",
        "start \"C:\\App\\main.exe\" "}},
      {u"C:\\App\\main.exe 0",
       "C:\\App\\main.exe|0|mainexe|keeplink|norestart\r\n",
       {"sweep C:\\App\\*.uTMP", "restore C:\\App\\main.exe", "nothing"}},
  };
  for (const TCase& c : cases) {
    // The completion is read from the report after the whole queue is explained, because a later
    // main program line can still change it.
    const TQueueReport report = ExplainWithArguments(c.Queue, c.Arguments);
    EXPECT_EQ(StepsOf(report.Completion), c.Completion) << c.Queue;
  }
}

TEST_F(QueueChecker, CheckFilesReportsWhatIsOnThisMachineAndChangesNothing) {
  Os.AddFile(u"C:\\App\\core.dll", "old");
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  Os.AddFile(u"C:\\App\\new.dll.uTMP", "new");
  Os.AddFile(u"C:\\App\\gone.dll", "old");
  Os.AddFile(u"C:\\App\\s.exe", "MZ");
  Os.AddDirectory(u"C:\\App\\dir.dll.uTMP");
  Os.AddDirectory(u"C:\\App\\data");
  Os.AddFile(u"C:\\App\\data.uTMP", "new");
  // The same read-only file is put in two folders because its weight differs: beside the main
  // program it is no error, in C:\Other it is one.
  for (const char16_t* path : {u"C:\\App\\ro.dll", u"C:\\Other\\ro.dll"}) {
    Os.AddFile(path, "old", FileAttributeReadonly);
    Os.AddFile(std::u16string(path) + u".uTMP", "new");
  }
  Os.AddFile(u"C:\\App\\main.exe.uTMP", "new");
  const std::string queue =
      "C:\\App\\core.dll\r\nC:\\App\\new.dll\r\nC:\\App\\gone.dll\r\nC:\\App\\s.exe|2|nodelete\r\n"
      "C:\\App\\dir.dll\r\nC:\\App\\data\r\nC:\\App\\ro.dll\r\nC:\\Other\\ro.dll\r\n"
      "C:\\App\\old.dll|4|deletefile\r\nC:\\App\\main.exe|0|mainexe\r\n";
  TRunContext context;
  context.MainProgramPath = Main;
  context.bCheckFiles = true;
  // Clears the log of calls, so the check at the end sees only what ExplainQueue itself asked of
  // the platform.
  Forget();
  const TQueueReport report = ExplainQueue(queue, context);
  EXPECT_EQ(FindingsOf(report),
            (std::vector<std::string>{
                "1:staged-present", "1:destination-present", "2:staged-present",
                "2:destination-absent", "3:staged-missing!", "3:destination-present",
                "4:staged-missing", "4:destination-present", "5:staged-is-directory!",
                "5:destination-absent", "6:staged-present", "6:destination-is-directory!",
                "7:staged-present", "7:destination-read-only", "8:staged-present",
                "8:destination-read-only!", "10:staged-present", "10:destination-absent"}));
  // Four of the findings are errors, and one would be enough for this exit code.
  EXPECT_EQ(report.ExitCode(), 2);
  // The message must say that the directory is really moved, since a reader might expect the
  // updater to skip or refuse it.
  EXPECT_NE(
      MessageOf(report, "staged-is-directory")
          .find("the updater moves the whole directory onto C:\\App\\dir.dll as it would a file"),
      std::string::npos);
  // It only looked.
  for (const std::string& call : Calls())
    EXPECT_EQ(call.rfind("GetFileAttributesW(", 0), 0u) << call;
}

}  // namespace
}  // namespace velmor::checker
