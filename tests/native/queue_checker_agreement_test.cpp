// What the checker announces is what the updater's own code does: for every
// action, with its staged file present and absent, each announced step that
// happens (by its "when") is found in the fake's operation log in the
// announced order, each step that does not happen is not, and every
// operation that changes something is announced. The Wine test of the same
// name does it with the real executables, for fewer cases.
#include <cctype>

#include "app/queue/queue_actions.h"
#include "app/queue/queue_file.h"
#include "app/queue/staged_replacement.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/native/test_support.h"
#include "tools/velmor_queue/queue_report.h"

namespace velmor {
namespace {

constexpr char16_t Main[] = u"C:\\App\\main.exe";

struct TAgreementCase {
  std::string Line;
  bool bStaged;
};

void PrintTo(const TAgreementCase& c, std::ostream* out) {
  *out << c.Line << (c.bStaged ? " (staged)" : " (nothing staged)");
}

std::string PrintCase(const ::testing::TestParamInfo<TAgreementCase>& info) {
  std::string name = std::to_string(info.index) + (info.param.bStaged ? "_staged_" : "_absent_");
  for (char c : info.param.Line.substr(info.param.Line.find('|') + 1))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// The operations that change something, and so must each be announced.
bool ChangesSomething(const std::string& call) {
  for (const char* name : {"MoveFileExW(", "MoveFileW(", "DeleteFileW(", "CopyFileW(", "WinExec(",
                           "TerminateProcess(", "ShellLink.Save(", "WriteFile("})
    if (call.rfind(name, 0) == 0) return true;
  return false;
}

class CheckerAgreement : public TMainProgramTest,
                         public ::testing::WithParamInterface<TAgreementCase> {
 protected:
  CheckerAgreement() { KeepRunRecord(Os); }

  // The log entries of one step, from the fake's own formats.
  std::vector<std::string> Patterns(const checker::TStep& step) const {
    const std::string first = step.Values.empty() ? "" : U8(step.Values[0]);
    const std::string second = step.Values.size() > 1 ? U8(step.Values[1]) : "";
    const std::string desktop = U8(Os.UserDesktop);
    const auto onDesktop = [&](const std::string& path) {
      return desktop + path.substr(path.find('\\'));
    };
    // A dated copy's pattern: its stem, then the date and the number.
    const auto stem = [](const std::string& path) { return path.substr(0, path.find('<')); };
    if (step.Kind == "move") return {"MoveFileExW(" + first + ", " + second + ", "};
    if (step.Kind == "kill" || step.Kind == "kill-until-gone") return {"TerminateProcess("};
    if (step.Kind == "run") return {"WinExec(" + first + ", SW_HIDE)"};
    if (step.Kind == "wait") return {"CreateFileW(" + first + ", GENERIC_WRITE, "};
    if (step.Kind == "delete") return {"DeleteFileW(" + first + ")"};
    if (step.Kind == "extract")
      return {"CreateFileW(" + first + ", GENERIC_READ, ",
              "CreateFileW(from-zip.txt, GENERIC_WRITE", "WriteFile("};
    if (step.Kind == "copy") return {"CopyFileW(" + first + ", " + stem(second)};
    if (step.Kind == "shortcut")
      return {"ShellLink.SetPath(" + stem(second), "ShellLink.Save(" + onDesktop(first) + ".",
              "MoveFileExW(" + onDesktop(first) + "."};
    if (step.Kind == "retarget")
      return {"ShellLink.SetPath(" + U8(Os.ModuleFileName) + ")",
              "ShellLink.Save(" + desktop + "\\App.lnk.", "MoveFileExW(" + desktop + "\\App.lnk."};
    return {};  // finish-mode, report and nothing leave no operation at the line's turn
  }

  // The index of the first log entry from `from` on that starts with pattern,
  // the run's record passed over.
  static std::size_t FindCall(const std::vector<std::string>& log, const std::vector<bool>& skipped,
                              const std::string& pattern, std::size_t from) {
    for (std::size_t i = from; i < log.size(); ++i)
      if (!skipped[i] && log[i].rfind(pattern, 0) == 0) return i;
    return std::string::npos;
  }
};

TEST_P(CheckerAgreement, TheUpdaterDoesWhatTheCheckerAnnounces) {
  const TAgreementCase& c = GetParam();
  const std::u16string line = FromUtf8(c.Line);
  const std::u16string target = line.substr(0, line.find(u'|'));
  checker::TRunContext context;
  context.MainProgramPath = Main;
  context.WorkingDirectory = u"C:\\Work\\";
  const checker::TQueueReport report = checker::ExplainQueue(c.Line + "\r\n", context);
  ASSERT_EQ(report.Lines.size(), 1u);

  Os.AddFile(Main, "old main");
  Os.AddFile(target, "old");
  if (c.bStaged)
    Os.AddFile(target + StagedSuffix, ExtractFileExt(target) == u".zip"
                                          ? test::BuildZip({{"from-zip.txt", "unpacked"}})
                                          : std::string("new"));
  // Something to kill for the lines that kill: a running image elsewhere
  // would keep its file from being replaced.
  for (const checker::TStep& step : report.Lines[0].Steps)
    if (step.Kind.rfind("kill", 0) == 0) Os.StartProcess(target);
  Os.AddShortcut(Os.UserDesktop + u"\\App.lnk", {Main});
  Forget();
  PerformQueueRecord(SplitQueueLine(line));
  const std::vector<std::string>& log = Os.Calls;

  std::vector<bool> announced(log.size());
  // The run's own record, in its state directory, is no step of the line.
  const std::string stateDirectory = U8(Os.CommonAppData) + "\\VelmorUpdater\\";
  std::vector<bool> bookkeeping(log.size());
  for (std::size_t i = 0, open = 0; i < log.size(); ++i) {
    if (log[i].rfind("CreateFileW(" + stateDirectory, 0) == 0) open = 1;
    bookkeeping[i] = open != 0 || log[i].find(stateDirectory) != std::string::npos;
    // The record stays open once moved in place; its writes name it.
    if (log[i].rfind("CloseHandle", 0) == 0 ||
        log[i].rfind("MoveFileExW(" + stateDirectory, 0) == 0)
      open = 0;
  }
  std::size_t at = 0;  // steps happen in the announced order
  bool bMoved = false;
  for (const checker::TStep& step : report.Lines[0].Steps) {
    // The staged archives here are whole: extracted whenever they are moved.
    const bool bHappens = step.When == "always" ||
                          ((step.When == "moved" || step.When == "extracted") && bMoved) ||
                          (step.When == "staged-file-exists" && c.bStaged);
    for (const std::string& pattern : Patterns(step)) {
      const std::size_t found = FindCall(log, bookkeeping, pattern, bHappens ? at : 0);
      if (!bHappens) {
        EXPECT_EQ(found, std::string::npos) << step.Kind << " must not happen: " << log[found];
        continue;
      }
      ASSERT_NE(found, std::string::npos) << step.Kind << ": no " << pattern << " from " << at;
      announced[found] = true;
      at = found + 1;
      // The archive's bytes are written in as many calls as it takes.
      for (std::size_t i = found;
           pattern == "WriteFile(" && i < log.size() && log[i].rfind(pattern, 0) == 0; ++i) {
        announced[i] = true;
        at = i + 1;
      }
    }
    if (step.Kind == "move") bMoved = c.bStaged && !Os.Exists(step.Values[0]);
    if (step.Kind == "finish-mode") {
      EXPECT_EQ(checker::FinishModeName(RunState().FinishMode), step.Values[0]);
    }
  }
  for (std::size_t i = 0; i < log.size(); ++i)
    EXPECT_TRUE(announced[i] || bookkeeping[i] || !ChangesSomething(log[i]))
        << "not announced: " << log[i];
}

std::vector<TAgreementCase> AgreementCases() {
  const char* lines[] = {
      "C:\\App\\core.dll",
      "C:\\App\\main.exe|0|mainexe|keeplink|norestart",
      "C:\\App\\tool.exe|1|exerandom|Tool.lnk",
      "C:\\App\\tool.exe|1|Tool.lnk",
      "C:\\App\\s.exe|2|nodeleteParam|/S /D=C:\\x",
      "C:\\App\\s.exe|2|nodelete",
      "C:\\App\\s.exe|2|rarsfxnodelete",
      "C:\\App\\s.exe|2|rarsfx",
      "C:\\App\\d.zip|2|zip",
      "C:\\App\\d.zip|2|zip|nodelete",
      "C:\\App\\s.exe|2|setup",
      "C:\\App\\tool.exe|3|killexe",
      "C:\\App\\old.dll|4|deletefile",
      "C:\\App\\tool.exe|5|onlykillexe",
      "C:\\App\\run.txt|6|report",  // written at the load: nothing at its turn
      "Velmor Editor|6|progress",   // made at the load: nothing at its turn
      "C:\\App\\a.dll|9|x",
  };
  std::vector<TAgreementCase> cases;
  for (const char* line : lines)
    for (bool bStaged : {true, false}) cases.push_back({line, bStaged});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryAction, CheckerAgreement, ::testing::ValuesIn(AgreementCases()),
                         PrintCase);

}  // namespace
}  // namespace velmor
