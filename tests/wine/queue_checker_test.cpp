// The queue checker and the queue writer with the real executables: what
// velmor-queue.exe announces is what VelmorUpdater.exe then does, and an
// application built on velmor/update_queue.h updates itself.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <shlobj.h>

#include "tests/native/archive_zip_builder.h"
#include "tests/native/report_lines.h"
#include "tests/wine/scenario.h"
#include "velmor/update_queue.h"

namespace velmor::wine {
namespace {

std::string A(const std::wstring& path) { return WideToUtf8(path); }  // ASCII paths
std::wstring Q(const std::wstring& text) { return L"\"" + text + L"\""; }

// A command line as one argument of velmor-queue.exe: the C runtime that
// splits its arguments takes \" for a quote.
std::wstring AsOneArgument(const std::wstring& text) {
  // For example, "C:\a\m.exe" 0 with its quotes becomes "\"C:\a\m.exe\" 0". Other backslashes stay
  // single, because the C runtime gives them a meaning only in front of a quote. The tests pass no
  // text with a backslash directly before a quote.
  std::wstring out = L"\"";
  for (wchar_t c : text) out += c == L'"' ? std::wstring(L"\\\"") : std::wstring(1, c);
  return out + L"\"";
}

struct TRun {
  // Stays at this value when the process could not be started.
  DWORD ExitCode = TimedOut;
  std::string Out;
};

// Runs velmor-queue.exe with its output in a file of the scenario.
TRun RunChecker(const TScenario& s, const std::wstring& arguments) {
  const std::wstring outPath = s.Path(L"checker.out");
  // The handle must be inheritable, and CreateProcessW below must be told to inherit handles. If
  // either is lacking, the checker cannot write to the file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // CREATE_ALWAYS empties the file, so a second run in the same scenario does not see the output
  // of the first.
  HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  // Both streams share one handle, so error messages land in Out too and show up in the test's
  // failure text.
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the buffer of a string that is not
  // const. The scenario's root is the current directory, which lets the tests name the queue
  // simply as queue.txt.
  std::wstring line = Q(BuildDirectory() + L"\\velmor-queue.exe") + L" " + arguments;
  TRun run;
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                     s.Root().c_str(), &si, &pi)) {
    run.ExitCode = TProcess(pi).Wait(60000);
  } else {
    // The function returns a value, so an ASSERT macro, which returns nothing, cannot be used
    // here. The failure is recorded and the caller goes on with the default exit code.
    ADD_FAILURE() << "cannot start the checker: " << GetLastError();
  }
  // Closed before the file is read, because an open write handle would turn away a reader that
  // does not share writing.
  CloseHandle(out);
  run.Out = ReadBytes(outPath);
  return run;
}

// The strings of a JSON text from position i on, up to the closing bracket.
std::vector<std::string> JsonStrings(const std::string& json, std::size_t i, char close) {
  // The closing character counts only between strings. One inside a string is passed over by the
  // inner loop, so a path with a bracket in it does not cut the list short.
  std::vector<std::string> strings;
  for (; i < json.size() && json[i] != close; ++i) {
    if (json[i] != '"') continue;
    std::string text;
    // Ends at the first quote without a backslash before it. There is no check for the end of the
    // text, so the strings must be complete.
    for (++i; json[i] != '"'; ++i) {
      if (json[i] == '\\') {
        ++i;
        text += json[i] == 'u' ? static_cast<char>(std::stoi(json.substr(i + 1, 4), nullptr, 16))
                               : json[i];
        // Steps onto the last of the four hex digits, and the loop's own increment then leaves
        // them behind.
        if (json[i] == 'u') i += 4;
      } else {
        text += json[i];
      }
    }
    strings.push_back(text);
  }
  return strings;
}

// What the values mean depends on the kind: for a move they are the staged file and its
// destination, for a run the command line, for a kill the program's file name.
struct TAnnounced {
  std::string Kind;
  std::vector<std::string> Values;
};

// Every step of the lines and of the completion, in order; not those that
// only the start finishing a cut-off run makes.
std::vector<TAnnounced> AnnouncedSteps(const std::string& json, const char* section) {
  std::vector<TAnnounced> steps;
  std::size_t begin = json.find(std::string("\"") + section + "\"");
  std::size_t end = json.find("\n  \"", begin + 1);
  for (std::size_t at = json.find("{\"kind\": ", begin); at < end;
       at = json.find("{\"kind\": ", at + 1)) {
    if (JsonStrings(json, json.find("\"when\": ", at) + 8, ',')[0] == "cut-off") continue;
    TAnnounced step;
    step.Kind = JsonStrings(json, at + 9, ',')[0];
    step.Values = JsonStrings(json, json.find('[', at), ']');
    steps.push_back(step);
  }
  return steps;
}

std::string UserDesktop() {
  wchar_t path[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, path);
  return WideToUtf8(path);
}

// The checker names the user's desktop, which it cannot know, in words.
std::wstring OnThisMachine(const std::string& path) {
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The placeholder is swapped for the real directory and the rest of the path is kept.
  const std::string placeholder = "<user's desktop>";
  return Utf8ToWide(
      path.rfind(placeholder, 0) == 0 ? UserDesktop() + path.substr(placeholder.size()) : path);
}

// Without a backslash rfind() gives npos, and npos + 1 is 0, so the whole text is returned.
std::wstring ExtractName(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

// The checker runs first, on the untouched files, and the updater then gets the same arguments.
// The announced steps are the list of expectations: the loop looks on disk, in the logs and at the
// processes for the effect of each one.
TEST(QueueChecker, TheUpdaterDoesWhatTheCheckerAnnounces) {
  TScenario s(L"checker_agrees");
  const std::wstring main = s.Path(L"App\\main.exe");
  s.File(L"App\\main.exe.uTMP", "new main");
  s.File(L"App\\core.dll", "old core");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"App\\old.dll", "old");
  // Its queue line has the kind 02, which the checker announces as a step that does nothing. The
  // file is outside App, so the sweep does not take it either.
  s.File(L"other\\x.dll.uTMP", "never moved");
  const wchar_t* installers[] = {L"a", L"b", L"c", L"d"};
  for (const wchar_t* name : installers)
    s.File(std::wstring(L"inst\\") + name + L".exe.uTMP",
           ReadBytes(HelperPath(L"standin_installer")));
  const std::wstring tool = s.Helper(L"standin_main", L"bin\\tool.exe");
  const std::wstring tray = s.Helper(L"standin_main", L"bin\\tray.exe");
  s.File(L"bin\\tool.exe.uTMP", "new tool");
  s.File(L"bin\\linked.exe.uTMP", "new linked");
  s.File(L"bin\\dated.exe.uTMP", "new dated");
  // The entry's name repeats the archive's name, so the extract check can work out which file to
  // look for from the announced step alone.
  s.File(L"App\\data.zip.uTMP", test::BuildZip({{"from-data.txt", "unpacked"}}));
  s.File(L"App\\kept.zip.uTMP", test::BuildZip({{"from-kept.txt", "unpacked"}}));
  s.File(L"queue.txt",
         A(main) + "|0|mainexe|norestart\r\n" + A(s.Path(L"App\\core.dll")) + "\r\n" +
             A(s.Path(L"inst\\a.exe")) + "|2|nodeleteParam|/S /D=C:\\x\r\n" +
             A(s.Path(L"inst\\b.exe")) + "|2|nodelete\r\n" + A(s.Path(L"inst\\c.exe")) +
             "|2|rarsfx\r\n" + A(s.Path(L"inst\\d.exe")) + "|2|setup\r\n" + A(tool) +
             "|3|killexe\r\n" + A(tray) + "|5|onlykillexe\r\n" + A(s.Path(L"App\\old.dll")) +
             "|4|deletefile\r\n" + A(s.Path(L"other\\x.dll")) + "|02|zip\r\n" +
             A(s.Path(L"bin\\linked.exe")) + "|1|Velmor checker linked.lnk\r\n" +
             A(s.Path(L"bin\\dated.exe")) + "|1|exerandom|Velmor checker dated.lnk\r\n" +
             A(s.Path(L"App\\data.zip")) + "|2|zip\r\n" + A(s.Path(L"App\\kept.zip")) +
             "|2|zip|nodelete\r\n");
  const std::wstring arguments = Q(main) + L" 0 " + Q(s.Path(L"queue.txt"));

  const TRun checker = RunChecker(s, L"explain queue.txt --json --workdir " + Q(s.Root()) +
                                         L" --args " + AsOneArgument(arguments));
  EXPECT_EQ(checker.ExitCode, 1u) << checker.Out;  // the kind 02 line
  EXPECT_NE(checker.Out.find("\"code\": \"kind-leading-zeros\""), std::string::npos) << checker.Out;
  const std::vector<TAnnounced> lines = AnnouncedSteps(checker.Out, "lines");
  const std::vector<TAnnounced> completion = AnnouncedSteps(checker.Out, "completion");
  ASSERT_FALSE(lines.empty()) << checker.Out;

  // Read before the updater runs, because afterwards the staged files are gone and there would be
  // nothing to compare the destinations with.
  std::map<std::string, std::string> before;  // staged file -> content
  for (const TAnnounced& step : lines)
    if (step.Kind == "move") before[step.Values[0]] = ReadBytes(Utf8ToWide(step.Values[0]));
  // Both programs must be running when the updater starts, or the kill checks would pass without a
  // kill.
  TProcess toolProcess = s.StartHelper(tool);
  TProcess trayProcess = s.StartHelper(tray);
  EXPECT_EQ(s.RunUpdater(arguments), 0u);

  std::set<std::string> logged;  // first lines of the installers' logs
  for (const wchar_t* name : installers)
    logged.insert(LogLines(s.Path(std::wstring(L"inst\\") + name + L".exe"))[0]);
  std::set<std::string> deleted;  // what a later step deletes holds no moved content
  for (const TAnnounced& step : lines)
    if (step.Kind == "delete") deleted.insert(step.Values[0]);
  std::set<std::string> checked;
  for (const TAnnounced& step : lines) {
    // A step may come without values, so the first one is read only if it is there.
    const std::wstring first = step.Values.empty() ? L"" : Utf8ToWide(step.Values[0]);
    if (step.Kind == "move") {
      if (!deleted.count(step.Values[1])) {
        // A plain comparison, since some of these files are whole executables and EXPECT_EQ would
        // print both of them on failure.
        EXPECT_TRUE(ReadBytes(Utf8ToWide(step.Values[1])) == before[step.Values[0]])
            << step.Values[1];
      }
      EXPECT_FALSE(Exists(first)) << step.Values[0];
    } else if (step.Kind == "run") {
      EXPECT_EQ(logged.count(step.Values[0]), 1u) << step.Values[0];
    } else if (step.Kind == "wait") {
      EXPECT_EQ(LogLines(first).back(), "done")
          << step.Values[0];  // the run waited for the installer
    } else if (step.Kind == "delete") {
      for (int i = 0; i < 50 && Exists(first); ++i) Sleep(20);
      EXPECT_FALSE(Exists(first)) << step.Values[0];
    } else if (step.Kind == "kill" || step.Kind == "kill-until-gone") {
      // The step names the program without its directory. The queue kills two programs, so a name
      // other than tool.exe means the tray program.
      EXPECT_FALSE((step.Values[0] == "tool.exe" ? toolProcess : trayProcess).IsRunning())
          << step.Values[0];
    } else if (step.Kind == "extract") {
      // The updater runs in the scenario's directory, as --workdir said.
      const std::wstring archive = ExtractName(first);
      // For kept.zip, the last four characters are cut off and the file looked for is
      // from-kept.txt in the announced directory.
      EXPECT_EQ(ReadBytes(Utf8ToWide(step.Values[1]) + L"\\from-" +
                          archive.substr(0, archive.size() - 4) + L".txt"),
                "unpacked")
          << step.Values[0];
    } else if (step.Kind == "keep") {
      EXPECT_TRUE(Exists(first)) << step.Values[0];
    } else if (step.Kind == "shortcut") {
      EXPECT_TRUE(Exists(OnThisMachine(step.Values[0]))) << step.Values[0];
      // The shortcut may be on the real desktop, outside the scenario's directory. If it stayed
      // there, a later run would find it and pass without having made one.
      DeleteFileW(OnThisMachine(step.Values[0]).c_str());
    } else if (step.Kind == "copy") {
      // The pattern's date and number are the run's: one copy beside it.
      const std::wstring stem = Utf8ToWide(step.Values[1].substr(0, step.Values[1].find('<')));
      // The directory keeps its trailing backslash, so what follows it is the fixed start of the
      // copy's name.
      const std::wstring directory = stem.substr(0, stem.rfind(L'\\') + 1),
                         name = stem.substr(directory.size());
      int copies = 0;
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW((directory + L"*.exe").c_str(), &found);
      for (BOOL more = search != INVALID_HANDLE_VALUE; more; more = FindNextFileW(search, &found)) {
        const std::wstring file = found.cFileName;
        // Counts names made of the fixed start, at least 7 digits and a 4-character extension.
        // With a start of 5 characters and 7 digits the name has 16, and its first non-digit is at
        // 12 = 16 - 4. The original program, which has no digits after the start, is not counted.
        copies += file.size() >= name.size() + 7 + 4 && file.compare(0, name.size(), name) == 0 &&
                  file.find_first_not_of(L"0123456789", name.size()) == file.size() - 4;
      }
      if (search != INVALID_HANDLE_VALUE) FindClose(search);
      EXPECT_EQ(copies, 1) << step.Values[1];
    } else if (step.Kind == "nothing") {
      EXPECT_EQ(ReadBytes(s.Path(L"other\\x.dll.uTMP")), "never moved");
    } else if (step.Kind != "finish-mode") {
      // A kind the chain does not know fails the test, so a new kind of step needs a branch here
      // and an entry in the set below.
      ADD_FAILURE() << "a step this test does not check: " << step.Kind;
    }
    checked.insert(step.Kind);
  }
  // Guards against checks that pass because they were not reached: the queue must have led to at
  // least one step of each kind.
  EXPECT_EQ(checked, (std::set<std::string>{"move", "run", "wait", "delete", "kill",
                                            "kill-until-gone", "nothing", "finish-mode", "shortcut",
                                            "copy", "extract", "keep"}));
  // The set drops duplicates, so four entries mean that the four installers had four different
  // command lines.
  EXPECT_EQ(logged.size(), 4u);
  EXPECT_EQ(ReadBytes(main), "new main");  // the main program line moved onto the main program
  ASSERT_EQ(completion.size(), 2u) << checker.Out;
  EXPECT_EQ(completion[0].Kind, "sweep");
  EXPECT_EQ(completion[1].Kind, "nothing");  // norestart: nothing started
}

TEST(QueueChecker, TheRelaunchItAnnouncesIsTheOneTheUpdaterMakes) {
  TScenario s(L"checker_relaunch");
  const std::wstring main = s.Helper(L"standin_main", L"My App\\main.exe");
  // The staged file for this line does not exist. The checker still exits with 0, since it is not
  // asked to look at files.
  s.File(L"queue.txt", A(s.Path(L"My App\\data.dll")) + "\r\n");
  const std::wstring arguments = Q(main) + L" +--again " + Q(s.Path(L"queue.txt"));
  const TRun checker =
      RunChecker(s, L"explain queue.txt --json --args " + AsOneArgument(arguments));
  EXPECT_EQ(checker.ExitCode, 0u) << checker.Out;
  const std::vector<TAnnounced> completion = AnnouncedSteps(checker.Out, "completion");
  ASSERT_EQ(completion.size(), 2u) << checker.Out;
  EXPECT_EQ(completion[1].Kind, "start");
  EXPECT_EQ(s.RunUpdater(arguments), 0u);
  // The updater does not wait for the program it starts. The log must exist before its first line
  // is read below.
  ASSERT_TRUE(WaitForFile(main + L".log", 20000));
  TScenario::Stop(main);
  // The program logs the command line it received, so this compares the announced text with the
  // real one, quotes around the blank in the path included.
  EXPECT_EQ(LogLines(main)[0], completion[1].Values[0]);
}

// The result line the checker announces for an outcome is the one the
// updater's report ends with, in that outcome.
TEST(QueueChecker, TheResultLineItAnnouncesIsTheOneTheReportGets) {
  struct TCase {
    const wchar_t* Name;
    bool bAllOrNothing, bStaged;
    std::size_t Announced;  // the outcome's result step
    std::string From, To;   // what stands for this run's values in it
  } cases[] = {
      {L"checker_result_ok", false, true, 0, "", ""},
      {L"checker_result_failed", false, false, 1, "N", "1"},
      {L"checker_result_undone", true, false, 1, "N failed (<error>)", "2 failed ("},
  };
  for (const TCase& c : cases) {
    TScenario s(c.Name);
    const std::wstring main = s.Path(L"App\\main.exe");
    s.File(L"App\\a.dll", "old a");
    s.File(L"App\\a.dll.uTMP", "new a");
    s.File(L"App\\b.dll", "old b");
    if (c.bStaged) s.File(L"App\\b.dll.uTMP", "new b");
    s.File(L"queue.txt", A(s.Path(L"App\\a.dll")) + "\r\n" + A(s.Path(L"App\\b.dll")) + "\r\n" +
                             A(s.Path(L"report.txt")) + "|6|report\r\n" +
                             (c.bAllOrNothing ? "*|6|allornothing\r\n" : ""));
    const std::wstring arguments = Q(main) + L" 2 " + Q(s.Path(L"queue.txt"));
    const TRun checker =
        RunChecker(s, L"explain queue.txt --json --args " + AsOneArgument(arguments));
    const std::vector<TAnnounced> outcome = AnnouncedSteps(checker.Out, "outcome");
    ASSERT_GT(outcome.size(), c.Announced) << checker.Out;
    ASSERT_EQ(outcome[c.Announced].Kind, "result") << checker.Out;
    std::string expected = outcome[c.Announced].Values[0];
    if (!c.From.empty()) expected.replace(expected.find(c.From), c.From.size(), c.To);
    EXPECT_EQ(s.RunUpdater(arguments), 0u);
    const std::string result = ResultLine(ReadBytes(s.Path(L"report.txt")));
    EXPECT_EQ(result.substr(0, expected.size()), expected) << A(c.Name) << ": " << result;
  }
}

TEST(QueueChecker, ReadsNoFileButItsQueue) {
  TScenario s(L"checker_reads_only");
  s.File(L"queue.txt", "C:\\App\\a.dll|9|x\r\n");
  const TRun run = RunChecker(s, L"explain queue.txt --args \"C:\\App\\main.exe 0\"");
  EXPECT_EQ(run.ExitCode, 1u) << run.Out;
  EXPECT_NE(run.Out.find("[no-record-shape]"), std::string::npos) << run.Out;
  // A queue that is not there has an exit code of its own, apart from the 1 of a queue with
  // something to report.
  EXPECT_EQ(RunChecker(s, L"explain missing.txt").ExitCode, 3u);
}

TEST(QueueChecker, CheckFilesSeesThisMachinesFilesAndChangesNone) {
  TScenario s(L"checker_files");
  s.File(L"App\\a.dll", "old");
  s.File(L"App\\a.dll.uTMP", "new");
  SetFileAttributesW(s.Path(L"App\\a.dll").c_str(), FILE_ATTRIBUTE_READONLY);
  // Putting a file below App\d.dll turns that name into a directory, which a staged file cannot
  // replace.
  s.File(L"App\\d.dll\\inside.txt", "a directory where a file is expected");
  s.File(L"App\\d.dll.uTMP", "new");
  s.File(L"queue.txt", A(s.Path(L"App\\a.dll")) + "\r\n" + A(s.Path(L"App\\d.dll")) + "\r\n" +
                           A(s.Path(L"App\\b.dll")) + "\r\n");
  const TRun run =
      RunChecker(s, L"explain queue.txt --check-files --main " + Q(s.Path(L"App\\main.exe")));
  // One run yields a note, a warning and errors, and the exit code follows the gravest of them.
  EXPECT_EQ(run.ExitCode, 2u) << run.Out;
  for (const char* code : {"note [staged-present]", "warning [destination-read-only]",
                           "error [destination-is-directory]", "error [staged-missing]"})
    EXPECT_NE(run.Out.find(code), std::string::npos) << code << "\n" << run.Out;
  EXPECT_EQ(Attributes(s.Path(L"App\\a.dll")) & FILE_ATTRIBUTE_READONLY,
            DWORD{FILE_ATTRIBUTE_READONLY});
  EXPECT_EQ(ReadBytes(s.Path(L"App\\a.dll.uTMP")), "new");
  // DeleteFileW refuses read-only files, so the attribute is taken off again before the scenario
  // ends.
  SetFileAttributesW(s.Path(L"App\\a.dll").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// An application started from another folder: its zip line's entries land
// in the main program's directory, or in the directory it names.
TEST(QueueWriter, TheUpdaterItStartsExtractsWhereItSays) {
  TScenario s(L"writer_directory");
  const std::wstring main = s.Path(L"App\\main.exe");
  for (const wchar_t* dir : {L"App", L"elsewhere", L"chosen"})
    s.File(std::wstring(dir) + L"\\x.txt", "");
  struct TCase {
    std::wstring WorkingDirectory, Lands;
  } cases[] = {{L"", s.Path(L"App")}, {s.Path(L"chosen"), s.Path(L"chosen")}};
  wchar_t before[MAX_PATH] = {};
  GetCurrentDirectoryW(MAX_PATH, before);
  SetCurrentDirectoryW(s.Path(L"elsewhere").c_str());
  for (const TCase& c : cases) {
    s.File(L"assets.download", test::BuildZip({{"asset.txt", "unpacked"}}));
    queue::TUpdateQueue writer(main);
    writer.Stage(s.Path(L"assets.download"), s.Path(L"App\\assets.zip"));
    writer.AddZipArchive(s.Path(L"App\\assets.zip"));
    writer.Write(s.Path(L"queue.txt"));
    const queue::TUpdaterProcess updater =
        writer.StartUpdater(UpdaterPath(), s.Path(L"queue.txt"), queue::TFinishMode::fmNoRestart,
                            L"", c.WorkingDirectory);
    // The next case is staged only once this run, sweep and all, has ended:
    // its sweep would put the next archive in place unextracted.
    ASSERT_NE(updater.Id(), 0u);
    ASSERT_TRUE(updater.Wait(60000)) << A(c.Lands);
    EXPECT_TRUE(Exists(c.Lands + L"\\asset.txt")) << A(c.Lands);
    // The line's last step: the archive is deleted.
    EXPECT_FALSE(Exists(s.Path(L"elsewhere\\asset.txt")));
    DeleteFileW((c.Lands + L"\\asset.txt").c_str());
  }
  SetCurrentDirectoryW(before);
}

// Blanks inside the relaunch arguments go through the real command lines.
TEST(QueueWriter, RelaunchArgumentsWithBlanksArriveUnchanged) {
  TScenario s(L"writer_relaunch");
  const std::wstring main = s.Helper(L"standin_main", L"My App\\main.exe");
  s.File(L"My App\\data.dll.uTMP", "new");
  queue::TUpdateQueue writer(main);
  writer.AddReplacement(s.Path(L"My App\\data.dll"));
  writer.Write(s.Path(L"queue.txt"));
  const std::wstring relaunch = L" --profile  work\tx ";
  const queue::TUpdaterProcess updater = writer.StartUpdater(
      UpdaterPath(), s.Path(L"queue.txt"), queue::TFinishMode::fmRestart, relaunch);
  ASSERT_TRUE(WaitForFile(main + L".log", 20000));
  TScenario::Stop(main);
  ASSERT_TRUE(updater.Wait(60000));
  EXPECT_EQ(Utf8ToWide(LogLines(main)[0]), Q(main) + L" " + relaunch);
  EXPECT_EQ(ReadBytes(s.Path(L"My App\\data.dll")), "new");
}

// At its start the application asks: a cut-off run of its own update is
// finished by the updater it starts, once; another application's is not its.
TEST(QueueWriter, FinishCutOffUpdateStartsTheUpdaterForACutOffRunOfThisApplication) {
  TScenario s(L"writer_finish");
  const queue::TUpdateQueue writer(s.Path(L"App\\main.exe"));
  EXPECT_EQ(writer.FinishCutOffUpdate(UpdaterPath()).Id(), 0u);
  CutOffInItsInstaller(s);
  EXPECT_EQ(queue::TUpdateQueue(s.Path(L"Other\\main.exe")).FinishCutOffUpdate(UpdaterPath()).Id(),
            0u);
  const queue::TUpdaterProcess updater = writer.FinishCutOffUpdate(UpdaterPath());
  ASSERT_NE(updater.Id(), 0u);
  ASSERT_TRUE(updater.Wait(60000));
  EXPECT_EQ(ReadBytes(s.Path(L"App\\left.txt")), "new");
  // Started again by the finishing run: the cut-off one noted no end of it.
  EXPECT_EQ(LogLines(s.Path(L"App\\setup.exe")).size(), 4u);
  EXPECT_TRUE(RunOnceEntries(s).empty());
  EXPECT_EQ(writer.FinishCutOffUpdate(UpdaterPath()).Id(), 0u);
}

TEST(QueueWriter, AnApplicationUpdatesItselfThroughTheUpdater) {
  TScenario s(L"self_update");
  const std::wstring app = s.Helper(L"sample_app", L"My App\\sample_app.exe");
  EXPECT_EQ(Start(Q(app) + L" update " + Q(UpdaterPath()), s.Root()).Wait(30000), 0u);
  // The updater waits for version 1 to exit, replaces it and starts version 2.
  for (int i = 0; i < 600 && ReadBytes(app + L".version").size() < 4; ++i) Sleep(50);
  EXPECT_EQ(ReadBytes(app + L".version"), "1\n2\n");
  const std::vector<std::string> log = LogLines(app);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(Utf8ToWide(log[1]), Q(app) + L" --updated");
  EXPECT_FALSE(Exists(app + L".uTMP"));
  const std::wstring queue = s.Path(L"My App\\update-queue.txt");
  const std::wstring report = s.Path(L"My App\\update-report.txt");
  EXPECT_EQ(ReadBytes(queue), A(app) + "|0|mainexe\r\n" + A(report) + "|6|report\r\n");
  // The queue file is still there after the update, and the checker finds nothing to report in
  // what the application wrote.
  EXPECT_EQ(RunChecker(s, L"explain " + Q(queue)).ExitCode, 0u);
  // Version 2 read the report of its own update.
  for (int i = 0; i < 200 && ReadBytes(app + L".result").empty(); ++i) Sleep(50);
  EXPECT_EQ(ReadBytes(app + L".result"), "result: ok\n");
  // The line breaks at both ends make this match one whole line of the report and not a part of a
  // longer one.
  EXPECT_NE(ReadBytes(report).find("\r\n  moved " + A(app) + ".uTMP onto " + A(app) + "\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmor::wine
