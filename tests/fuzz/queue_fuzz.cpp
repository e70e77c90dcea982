// Hostile queue files: the line loop, the splitter, the record-shape dispatch
// and every action and the completion behind it, against a fake application
// directory with staged files, a held file, a read-only file and processes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/program.h"
#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

using namespace velmor;
using fuzz::Require;

namespace {

constexpr char16_t MainProgram[] = u"C:\\App\\main.exe";
// Neither this path nor MainProgram holds a space, so both can stand unquoted in the command line
// below.
constexpr char16_t QueuePath[] = u"C:\\Work\\queue.txt";
// Files the run must not lose unless a queue line names them.
const char16_t* const Installed[] = {
    u"C:\\App\\core.dll",
    u"C:\\App\\ro.dll",
    u"C:\\App\\tool.exe",
    u"C:\\App\\held.dll",
    u"C:\\App\\plugins\\p.dll",
    u"C:\\Other\\x.dll",
    QueuePath,
};
// Every other program ends after this many sleeps of the run's waits.
constexpr int SleepsUntilOthersEnd = 200;

// Stages a .uTMP file beside its target for the plain case and for the awkward ones: attributes
// locked down on the staged file (core.dll) or on the target (ro.dll), no target yet (gone.dll),
// and a directory where a staged file would be (dir.uTMP).
void SetUpApplication(fake::TFakePlatform& os) {
  const uint32_t lockedDown = FileAttributeReadonly | FileAttributeHidden | FileAttributeSystem;
  os.AddFile(MainProgram, "main");
  os.AddFile(u"C:\\App\\main.exe.uTMP", "new main");
  os.AddFile(u"C:\\App\\core.dll", "core");
  os.AddFile(u"C:\\App\\core.dll.uTMP", "new core", lockedDown);
  os.AddFile(u"C:\\App\\ro.dll", "ro", lockedDown);
  os.AddFile(u"C:\\App\\ro.dll.uTMP", "new ro");
  os.AddFile(u"C:\\App\\gone.dll.uTMP", "no destination yet");
  os.AddDirectory(u"C:\\App\\dir.uTMP");
  os.AddFile(u"C:\\App\\tool.exe", "tool");
  os.AddFile(u"C:\\App\\tool.exe.uTMP", "new tool");
  os.AddFile(u"C:\\App\\held.dll", "held");
  os.AddFile(u"C:\\App\\held.dll.uTMP", "new held");
  os.AddFile(u"C:\\App\\setup.exe.uTMP", "installer");
  os.AddFile(u"C:\\App\\plugins\\p.dll", "p");
  os.AddFile(u"C:\\App\\plugins\\p.dll.uTMP", "new p");
  os.AddFile(u"C:\\Other\\x.dll", "x");
  os.AddFile(u"C:\\Other\\x.dll.uTMP", "new x");
  os.StartProcess(u"C:\\App\\tool.exe");
  os.StartProcess(u"C:\\System\\stuck.exe", false);  // cannot be terminated
  // The updater's own process is in the list too, so a queue line that names VelmorUpdater.exe can
  // find it; the check after the run requires that it survives.
  os.AddProcess({os.CurrentProcessId, u"VelmorUpdater.exe", u"", true, 0});
}

// Matches the bare file name anywhere in the queue, ignoring ASCII case and directory, so it
// excuses more files than a line really touches: a line with C:\Other\app.dll also counts as
// naming p.dll. That can hide a loss but does not blame the run for a file it was told to handle.
// The queue must already be lower case; only the path is folded here.
bool Names(const std::u16string& foldedQueue, const std::u16string& path) {
  return foldedQueue.find(AsciiLower(ExtractFileName(path))) != std::u16string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string queue(reinterpret_cast<const char*>(data), size);
  fake::TFakePlatform os;
  ResetRunState();
  SetUpApplication(os);
  os.AddFile(QueuePath, queue);
  // The file must exist by now, so this follows the set-up. The handle shares reading but neither
  // writing nor deletion, which puts held.dll in the way of a replacement until it is released.
  const THandleValue held = os.HoldOpen(u"C:\\App\\held.dll", GenericRead, FileShareRead);
  int sleeps = 0;
  os.OnSleep = [&](uint32_t) {
    // Acts on the 200th sleep alone: earlier and later ones return here, so the held handle is
    // closed at most once. From then on neither stuck.exe nor the open file can keep a wait going.
    // A run with fewer sleeps ends with both still in place.
    if (++sleeps != SleepsUntilOthersEnd) return;
    std::erase_if(os.Processes,
                  [&](const fake::TFakeProcess& p) { return p.Id != os.CurrentProcessId; });
    os.CloseHeld(held);
  };
  os.TickStep = 25;  // the kill bound comes after a few hundred attempts
  os.CommandLine = u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" " +
                   std::u16string(MainProgram) + u" 0 " + QueuePath;

  const int exitCode = RunProgram();
  // Only boxes with this caption count as a reported error, so a box with another caption does not
  // change the expected exit code.
  const bool bReported = std::any_of(
      os.MessageBoxes.begin(), os.MessageBoxes.end(),
      [](const fake::TFakeMessageBox& box) { return box.Caption == u"Application Error"; });
  Require(exitCode == (bReported ? 1 : 0), "exit code 1 exactly when an error was reported");
  Require(os.IsRunning(os.CurrentProcessId), "the updater never terminates itself");
  Require(os.OpenHandles() == 0, "every handle is closed again");
  Require(os.ThreadPriority == ThreadPriorityNormal, "the waits set the priority back");
  // The queue is bytes and the paths are UTF-16, so it is decoded with the ANSI code page before
  // it is folded for Names.
  const std::u16string folded = AsciiLower(os.MultiByteToWideChar(CpAcp, queue));
  // Only existence is checked, not content. The main program is not in the list, so its loss would
  // not be noticed here.
  for (const char16_t* path : Installed)
    Require(Names(folded, path) || os.Exists(path), "a file no line names is never lost");
  // The loop above has shown that the queue file still exists; this compares its bytes with the
  // input.
  Require(Names(folded, QueuePath) || os.Content(QueuePath) == queue,
          "the queue file is only read");
  return 0;
}
