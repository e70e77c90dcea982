// Hostile command lines: the splitter, the mode selection and the run state
// derived from the arguments, against the fake.
#include <cstddef>
#include <cstdint>

#include "app/command_line.h"
#include "app/program.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

using namespace velmor;
using fuzz::Require;

namespace {

// The closing space ends the program's own path, so whatever text follows starts a new argument
// instead of sticking to it.
constexpr char16_t Self[] = u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" ";

// Builds a line that must split into the same list: with each argument in quotes, one that holds
// spaces stays whole, so a and b c become "a" "b c" after the program path. Nothing is escaped, so
// the arguments must hold no quotes themselves.
std::u16string Joined(const std::vector<std::u16string>& arguments) {
  std::u16string line = Self;
  for (const std::u16string& argument : arguments) line += u"\"" + argument + u"\" ";
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  fake::TFakePlatform os;
  // The run state outlives a call, so without this reset values from the last input could pass or
  // fail the checks below.
  ResetRunState();
  // A queue with one empty line: not empty, so the run goes on to the end.
  os.AddFile(os.TempPath + u"VelmorQueue.txt", "\r\n");
  os.CommandLine = Self + fuzz::WideText(data, size);

  const std::vector<std::u16string> arguments = SplitCommandLine(os.CommandLine);
  // These checks come before the round trip because Joined relies on them: a quote inside an
  // argument would end its quoting early.
  for (const std::u16string& argument : arguments) {
    Require(!argument.empty(), "no argument is empty");
    Require(argument.find(u'"') == std::u16string::npos, "quotes never stay in an argument");
  }
  // Quoted again, the arguments split back into themselves.
  Require(SplitCommandLine(Joined(arguments)) == arguments, "quoting the arguments round-trips");

  Require(RunProgram() == 0, "no error escapes a run without queue lines");
  Require(os.OpenHandles() == 0, "every handle is closed again");
  const TRunState& state = RunState();
  Require(state.FinishMode >= fmRestart && state.FinishMode <= fmNoRestart,
          "the finish mode is 0, 1 or 2");
  // Most text names no queue that exists. The checks past this return, and the read of
  // arguments[0], apply only to a run that had one.
  const bool bUpdateRun = !state.QueueFilePath.empty() && os.Exists(state.QueueFilePath);
  if (!bUpdateRun) return 0;
  Require(state.MainProgramPath == arguments[0], "the main program is argument 1");
  Require(state.MainProgramDir == ExtractFileDir(arguments[0]), "its directory is cut from it");
  // Joined with spaces, so relaunch text that spans several arguments is still found in one piece:
  // +a and b give "+a b ". Empty relaunch arguments pass both checks, since an empty string is
  // found in any text.
  std::u16string all;
  for (const std::u16string& argument : arguments) all += argument + u" ";
  Require(all.find(u'+') != std::u16string::npos || state.RelaunchArguments.empty(),
          "relaunch arguments come only after a plus sign");
  Require(all.find(state.RelaunchArguments) != std::u16string::npos,
          "relaunch arguments are text of the arguments");
  const std::size_t relaunches = os.CallsNamed({"WinExec"}).size();
  Require(relaunches == (state.FinishMode == fmNoRestart ? 0u : 1u),
          "the main program is started once, unless the finish mode is no-restart");
  Require(os.ThreadPriority == ThreadPriorityNormal, "the wait sets the priority back");
  return 0;
}
