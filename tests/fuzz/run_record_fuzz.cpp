// Hostile run records, as the state directory could hold them: the reader,
// the start without arguments that finishes a run from a record, and the
// update run that continues one. Properties, not only crashes: no program
// starts that neither a record's shortcut nor the queue names, and nothing
// outside the main program's directory, the desktops and the state
// directory is changed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/queue/run_record.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "velmor/run_record_name.h"

using namespace velmor;
using fuzz::Require;

namespace {

constexpr char16_t MainProgram[] = u"C:\\App\\main.exe";
constexpr char16_t StateDirectoryPath[] = u"C:\\ProgramData\\VelmorUpdater";
constexpr char Queue[] =
    "C:\\App\\main.exe|0|mainexe|keeplink|norestart\r\n"
    "C:\\App\\setup.exe|2|nodelete\r\n"
    "C:\\App\\core.dll\r\n";

void SetUpMachine(fake::TFakePlatform& os) {
  os.AddDirectory(os.UserDesktop);
  os.AddDirectory(os.CommonDesktop);
  os.AddDirectory(StateDirectoryPath);
  os.SetSecurity(StateDirectoryPath, {u"S-1-5-32-544", true, {{0, 0x1F01FF, u"S-1-5-32-544"}}});
  os.AddFile(MainProgram, "main");
  os.AddFile(u"C:\\App\\main.exe.uTMP", "new main");
  os.AddFile(u"C:\\App\\setup.exe.uTMP", "setup");
  os.AddFile(u"C:\\App\\core.dll", "core");
  os.AddFile(u"C:\\App\\core.dll.uTMP", "new core");
  os.AddFile(u"C:\\App\\notes.txt.uOLD7", "the user's");
  os.AddFile(u"C:\\Windows\\System32\\cmd.exe", "MZ");
  os.AddFile(u"C:\\Users\\test\\secret.txt", "the user's");
  os.AddShortcut(os.UserDesktop + u"\\Main.lnk", {os.ModuleFileName});
  os.AddShortcut(os.TempPath + u"Stray.lnk", {os.ModuleFileName});
  os.AddFile(os.TempPath + u"VelmorQueue.txt", Queue);
}

bool StartsWithFolded(const std::string& text, const std::u16string& prefix) {
  return AsciiLower(FromUtf8(text)).starts_with(AsciiLower(prefix));
}

// Each way a logged call's text splits into the paths the call changes (a
// path may hold ", " or a parenthesis itself); none when it changes none.
std::vector<std::vector<std::string>> ChangedPathReadings(const std::string& call) {
  const std::size_t open = call.find('(');
  const auto argumentsTo = [&](std::size_t end) { return call.substr(open + 1, end - open - 1); };
  for (const char* name : {"MoveFileExW(", "MoveFileW(", "CopyFileW("})
    if (call.starts_with(name)) {
      // MoveFileW has no last argument after its two paths.
      const std::string paths =
          argumentsTo(call.starts_with("MoveFileW(") ? call.rfind(')') : call.rfind(", "));
      std::vector<std::vector<std::string>> readings;
      for (std::size_t comma = paths.find(", "); comma != std::string::npos;
           comma = paths.find(", ", comma + 1))
        readings.push_back({paths.substr(0, comma), paths.substr(comma + 2)});
      return readings;
    }
  for (const char* name : {"SetFileAttributesW(", "ShellLink.Save("})
    if (call.starts_with(name)) return {{argumentsTo(call.rfind(", "))}};
  for (const char* name : {"DeleteFileW(", "RemoveDirectoryW(", "CreateDirectoryW("})
    if (call.starts_with(name)) return {{argumentsTo(call.rfind(')'))}};
  if (call.starts_with("CreateFileW(") && call.find("GENERIC_WRITE") != std::string::npos)
    return {{argumentsTo(call.find(", GENERIC_WRITE"))}};
  return {};
}

void CheckRun(fake::TFakePlatform& os, const TRunRecord& record, std::size_t startsBefore) {
  Require(os.OpenHandles() == 0, "every handle is closed again");
  // The record's own main program counts as the queue's: its arguments are
  // the run's.
  const std::u16string recordedMain = record.Arguments.empty() ? u"" : record.Arguments[0];
  std::vector<std::u16string> places = {u"C:\\App\\", os.UserDesktop + u"\\",
                                        os.CommonDesktop + u"\\",
                                        std::u16string(StateDirectoryPath) + u"\\"};
  if (!recordedMain.empty()) places.push_back(ExtractFileDir(recordedMain));
  // Where that run worked: another update puts back what it changed there.
  if (!record.Directory.empty()) places.push_back(record.Directory + u"\\");
  const auto inside = [&](const std::string& path) {
    return std::any_of(places.begin(), places.end(),
                       [&](const std::u16string& place) { return StartsWithFolded(path, place); });
  };
  for (const std::string& call : os.Calls) {
    const std::vector<std::vector<std::string>> readings = ChangedPathReadings(call);
    Require(readings.empty() || std::any_of(readings.begin(), readings.end(),
                                            [&](const std::vector<std::string>& paths) {
                                              return std::all_of(paths.begin(), paths.end(),
                                                                 inside);
                                            }),
            "nothing outside the main program's directory, the desktops and the state "
            "directory changes");
  }
  for (std::size_t i = startsBefore; i < os.WinExecLines.size(); ++i) {
    const std::u16string line = AsciiLower(FromUtf8(os.WinExecLines[i]));
    bool bNamed =
        line.starts_with(u"\"c:\\app\\") ||
        (!recordedMain.empty() && line.starts_with(u"\"" + AsciiLower(recordedMain) + u"\""));
    for (const TKeptLink& link : record.Links)
      bNamed = bNamed || (!link.FormerTarget.empty() &&
                          line.starts_with(u"\"" + AsciiLower(Trim(link.FormerTarget)) + u"\""));
    Require(bNamed, "no program starts that neither a record nor the queue names");
    Require(line.find(u"cmd.exe") == std::u16string::npos || bNamed,
            "a quote in a record adds no argument");
  }
  Require(os.Exists(u"C:\\App\\notes.txt.uOLD7"), "an aside no run made is never settled");
  Require(os.Shortcut(os.TempPath + u"Stray.lnk")->Path == os.ModuleFileName,
          "a shortcut off the desktops is never written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const TRunRecord record = ParseRunRecord(bytes);
  for (std::size_t i = 0; i < record.Links.size(); ++i)
    for (std::size_t j = i + 1; j < record.Links.size(); ++j)
      Require(AsciiLower(record.Links[i].LinkFile) != AsciiLower(record.Links[j].LinkFile),
              "one entry per shortcut");
  for (const auto& [line, stage] : record.Stages)
    Require(line > 0 && stage >= lsMoving && stage <= lsDone, "stages in range");

  // The start without arguments, then a run of the queue, each finding it
  // as the queue's own record.
  for (const bool bWithArguments : {false, true}) {
    fake::TFakePlatform os;
    ResetRunState();
    os.bElevated = true;  // VelmorUpdater.exe, whose state is the administrators' directory
    SetUpMachine(os);
    const std::u16string recordPath =
        std::u16string(StateDirectoryPath) + u"\\" +
        queue::RunRecordName(std::u16string_view(os.TempPath + u"VelmorQueue.txt"));
    os.AddFile(recordPath, bytes);
    os.CommandLine =
        bWithArguments ? u"VelmorUpdater.exe C:\\App\\main.exe 2" : u"VelmorUpdater.exe";
    os.Calls.clear();
    RunProgram();
    CheckRun(os, record, 0);
  }
  ResetRunState();
  return 0;
}
