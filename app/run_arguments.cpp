/*
 * Turns the argument list into the run mode, the queue path and one joined argument string, from
 * which the finish mode and the relaunch arguments are then cut.
 */
#include "app/run_arguments.h"

#include "app/queue/queue_file.h"
#include "app/run_state.h"

namespace velmor {

namespace {
constexpr char16_t QueueFileName[] = u"VelmorQueue.txt";
}

TRunMode RunModeOf(const std::vector<std::u16string>& arguments) {
  if (arguments.empty()) return rmInformation;
  // A mode word with another number of arguments falls through to the update run.
  if (arguments.size() == 2 && arguments[0] == u"SpecifyKiller") return rmProcessKiller;
  if (arguments.size() == 3 && arguments[0] == u"referrer") return rmShortcutReferrer;
  return rmUpdateRun;
}

std::u16string QueueFilePathOf(const std::vector<std::u16string>& arguments) {
  return arguments.size() == 3 ? arguments[2] : GetTempDirectory() + QueueFileName;
}

std::u16string ArgumentStringOf(const std::vector<std::u16string>& arguments) {
  std::u16string argumentString;
  const std::size_t count = arguments.size() == 3 ? 2 : arguments.size();
  for (std::size_t i = 0; i < count; ++i) argumentString += arguments[i] + u" ";
  return argumentString;
}

int FinishModeOf(const std::u16string& argumentString) {
  // For "a 1 " this is index 2, the "1"; the empty string gives 0 and so fmRestart.
  char16_t last = argumentString.size() >= 2 ? argumentString[argumentString.size() - 2] : 0;
  return last == u'1' ? fmExternSetup : last == u'2' ? fmNoRestart : fmRestart;
}

std::u16string FinishModeName(int mode) {
  return mode == fmExternSetup ? u"externsetup" : mode == fmNoRestart ? u"norestart" : u"restart";
}

std::u16string RelaunchArgumentsOf(const std::u16string& argumentString) {
  std::size_t plus = argumentString.find(u'+');
  if (plus == std::u16string::npos) return {};
  // In "x+-a 1 " the plus is at 1 and the size is 7, so 4 units from index 2 give "-a 1".
  return argumentString.substr(plus + 1, argumentString.size() - 1 - (plus + 1));
}

}  // namespace velmor
