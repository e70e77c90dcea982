/*
 * Checks the image-name comparison, and the counting and killing by name, against the fake process
 * table kept in Os. A test starts fake processes, calls the functions under their real signatures,
 * and then checks which process ids still run and which system calls were logged. The log and the
 * process table are separate: Forget() drops the logged calls but leaves the processes running.
 */
#include "services/processes/process_control.h"

#include "tests/native/test_support.h"

namespace velmor {
namespace {

class ProcessControl : public TFakeTest {};

TEST(ImageNames, CompareWithAsciiFoldingOnly) {
  struct TCase {
    std::u16string Image, Name;
    bool bMatch;
  } cases[] = {
      {u"app.exe", u"APP.EXE", true},
      {u"APP.EXE", u"app.exe", true},
      {u"\u00E4.exe", u"\u00C4.exe", false},     // Ä against ä: not ASCII
      {u"app.exe", u"C:\\dir\\app.exe", false},  // a directory never matches
      {u"app.exe", u"app", false},
      {u"app.exe", u"app.exe ", false},  // no trimming
      {u"app.exe", u"*.exe", false},     // no wildcards
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ImageNameMatches(c.Image, c.Name), c.bMatch) << U8(c.Image) << " / " << U8(c.Name);
}

TEST_F(ProcessControl, CountsAndKillsEveryMatchingProcessOfOneSnapshot) {
  uint32_t a = Os.StartProcess(u"C:\\A\\tool.exe");
  uint32_t b = Os.StartProcess(u"D:\\B\\TOOL.EXE");
  uint32_t c = Os.StartProcess(u"C:\\A\\tool.exe");
  uint32_t other = Os.StartProcess(u"C:\\A\\other.exe");
  EXPECT_EQ(CountProcessesByName(u"tool.exe"), 3);
  // Counting logs calls of its own. Without this the exact comparison below would also see them.
  Forget();
  KillProcessesByName(u"Tool.exe");
  EXPECT_FALSE(Os.IsRunning(a) || Os.IsRunning(b) || Os.IsRunning(c));
  EXPECT_TRUE(Os.IsRunning(other));
  // One snapshot serves the whole walk: it is taken first and closed last, and each process handle
  // is closed before the next process is opened. There is no OpenProcess entry for other.exe, so
  // the name is compared before a handle is asked for.
  EXPECT_EQ(Calls({"CreateToolhelp32Snapshot", "OpenProcess", "TerminateProcess", "CloseHandle"}),
            (std::vector<std::string>{
                "CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)",
                "OpenProcess(PROCESS_TERMINATE, FALSE, " + std::to_string(a) + ")",
                "TerminateProcess(" + std::to_string(a) + ", 0)", "CloseHandle(process)",
                "OpenProcess(PROCESS_TERMINATE, FALSE, " + std::to_string(b) + ")",
                "TerminateProcess(" + std::to_string(b) + ", 0)", "CloseHandle(process)",
                "OpenProcess(PROCESS_TERMINATE, FALSE, " + std::to_string(c) + ")",
                "TerminateProcess(" + std::to_string(c) + ", 0)", "CloseHandle(process)",
                "CloseHandle(snapshot)"}));
}

TEST_F(ProcessControl, AProcessThatCannotBeOpenedIsCountedAndLeftAlone) {
  uint32_t guarded = Os.StartProcess(u"C:\\A\\tool.exe", /*bTerminable=*/false);
  uint32_t plain = Os.StartProcess(u"C:\\A\\tool.exe");
  KillProcessesByName(u"tool.exe");
  EXPECT_TRUE(Os.IsRunning(guarded));
  EXPECT_FALSE(Os.IsRunning(plain));  // the walk went on past the failure
  // Two were started and one was killed. Counting works from the name, so the process that refuses
  // to be opened still counts.
  EXPECT_EQ(CountProcessesByName(u"tool.exe"), 1);
}

TEST_F(ProcessControl, ThisProcessIsNeverCountedOrKilled) {
  // Entered by hand so that it carries the current process id. Two processes now share the name,
  // yet the count is 1, and 0 after the kill.
  Os.AddProcess({Os.CurrentProcessId, u"VelmorUpdater.exe", Os.ModuleFileName});
  Os.StartProcess(u"C:\\Other\\VelmorUpdater.exe");
  EXPECT_EQ(CountProcessesByName(u"velmorupdater.exe"), 1);
  KillProcessesByName(u"VelmorUpdater.exe");
  EXPECT_TRUE(Os.IsRunning(Os.CurrentProcessId));
  EXPECT_EQ(CountProcessesByName(u"VelmorUpdater.exe"), 0);
}

}  // namespace
}  // namespace velmor
