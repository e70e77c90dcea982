// The progress window a "<title>|6|progress" line asks for, from whole runs
// against the fake: what it was told and when, through a mixed queue; gone
// before the relaunch and before an error box; nothing without the line.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/program.h"
#include "platform/errors.h"
#include "tests/native/archive_zip_builder.h"
#include "tests/native/test_support.h"

namespace velmor {
namespace {

constexpr char16_t Self[] = u"\"C:\\Program Files\\Velmor\\VelmorUpdater.exe\" ";
constexpr char16_t Queue[] = u"C:\\Work\\queue.txt";

class ProgressWindow : public TFakeTest {
 protected:
  int Run(const std::string& queue, const std::u16string& finishMode = u"2") {
    Os.AddFile(Queue, queue);
    Os.CommandLine = Self + std::u16string(u"C:\\App\\main.exe ") + finishMode + u" " + Queue;
    return RunProgram();
  }
  // Where the first call that begins with prefix stands in the log.
  std::ptrdiff_t IndexOf(const std::string& prefix) const {
    auto at = std::find_if(Os.Calls.begin(), Os.Calls.end(),
                           [&](const std::string& call) { return call.starts_with(prefix); });
    return at == Os.Calls.end() ? -1 : at - Os.Calls.begin();
  }
  std::ptrdiff_t LastIndexOf(const std::string& prefix) const {
    for (std::size_t i = Os.Calls.size(); i-- > 0;)
      if (Os.Calls[i].starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

TEST_F(ProgressWindow, NoneWithoutTheLine) {
  for (const char* queue : {"C:\\App\\core.dll\r\n", "C:\\Logs\\run.txt|6|report\r\n",
                            "Editor|5|progress\r\n", "Editor|6|progres\r\n", "Editor|6\r\n"}) {
    ResetRunState();
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    Run(queue);
    EXPECT_EQ(IndexOf("CreateProgressWindow"), -1) << queue;
  }
  EXPECT_TRUE(Os.ProgressWindows.empty());
}

// The title comes in the queue's code page; the window waits a second, and a
// run that ends sooner closes it before it ever showed.
TEST_F(ProgressWindow, AQuickRunShowsNothing) {
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  Run("C:\\App\\core.dll\r\n Velmor \xC9"
      "diteur |6|progress\r\n");
  ASSERT_EQ(Os.ProgressWindows.size(), 1u);
  const fake::TFakeProgressWindow& window = Os.ProgressWindows[0];
  EXPECT_EQ(window.Title, u" Velmor Éditeur ");
  EXPECT_EQ(window.ShowAfter, 1000u);
  ASSERT_TRUE(window.ClosedAt.has_value());
  EXPECT_FALSE(window.WasShown());
  EXPECT_EQ(Os.Content(u"C:\\App\\core.dll"), "new");
}

TEST_F(ProgressWindow, AMixedQueueTellsItsStepsInOrderAndClosesBeforeTheRelaunch) {
  Os.AddFile(u"C:\\App\\main.exe", "MZ");
  Os.StartProcess(u"C:\\App\\main.exe");
  Os.StartProcess(u"C:\\App\\tool.exe");
  for (const char16_t* staged : {u"C:\\App\\core.dll.uTMP", u"C:\\App\\setup.exe.uTMP"})
    Os.AddFile(staged, "new");
  // Stored entries: one write each, so the bar moves within the line.
  std::vector<test::TTestEntry> entries;
  for (char name = 'a'; name <= 'h'; ++name)
    entries.push_back({std::string(1, name) + ".dat", std::string(40000, name), 0});
  Os.AddFile(u"C:\\App\\data.zip.uTMP", test::BuildZip(entries));
  Os.AddFile(u"C:\\App\\old.dll", "old");
  // The application takes a while to close, the installer three seconds.
  int polls = 0;
  Os.OnSleep = [&](uint32_t) {
    if (++polls == 400) Os.Processes.erase(Os.Processes.begin());
  };
  Os.OnWinExec = [&](const std::string& line, uint32_t) -> uint32_t {
    if (line.find("setup.exe") != std::string::npos) Os.TickCount += 3000;
    return 33;
  };
  Run("C:\\App\\core.dll\r\n"
      "C:\\App\\data.zip|2|zip\r\n"
      "C:\\App\\setup.exe|2|setup\r\n"
      "C:\\App\\tool.exe|5|onlykillexe\r\n"
      "C:\\App\\old.dll|4|deletefile\r\n"
      "Velmor Editor|6|progress\r\n",
      u"0");

  ASSERT_EQ(Os.ProgressWindows.size(), 1u);
  const fake::TFakeProgressWindow& window = Os.ProgressWindows[0];
  EXPECT_EQ(window.Title, u"Velmor Editor");
  EXPECT_TRUE(window.WasShown());
  std::vector<std::string> steps;
  uint32_t last = 0, inZip = 0;
  for (const fake::TFakeProgressUpdate& update : window.Updates) {
    if (steps.empty() || steps.back() != U8(update.Step)) steps.push_back(U8(update.Step));
    EXPECT_GE(update.Position, last) << "the bar went back at " << U8(update.Step);
    if (&update != &window.Updates.back()) {
      EXPECT_LT(update.Position, ProgressRange) << "full before the end";
    }
    if (update.Step == u"Unpacking data.zip") ++inZip;
    last = update.Position;
  }
  EXPECT_EQ(last, ProgressRange);
  EXPECT_GT(inZip, 4u);  // the archive's bytes move the bar, not only its line
  EXPECT_EQ(steps, (std::vector<std::string>{"Waiting for the application to close",
                                             "Putting files in place", "Unpacking data.zip",
                                             "Running setup.exe", "Closing tool.exe",
                                             "Removing old files", "Finishing"}));
  // Six lines and the finish: each line's end is a seventh further.
  const auto lineEnd = [&](const char* step) {
    uint32_t at = 0;
    for (const fake::TFakeProgressUpdate& update : window.Updates)
      if (U8(update.Step) == step) at = update.Position;
    return at;
  };
  EXPECT_EQ(lineEnd("Unpacking data.zip"), 2 * ProgressRange / 7);
  const std::ptrdiff_t close = IndexOf("ProgressWindow.Close");
  const std::ptrdiff_t relaunch = IndexOf("WinExec(\"C:\\App\\main.exe\"");
  ASSERT_GE(close, 0);
  ASSERT_GE(relaunch, 0);
  EXPECT_LT(close, relaunch);
  EXPECT_GT(close, IndexOf("FindFirstFileW(C:\\App\\*.uTMP)"));  // after the sweep
  EXPECT_EQ(Os.Content(u"h.dat").size(), 40000u);                // the current directory's
}

// In either finish mode that starts the application again, and before the
// wait for an external setup's end.
TEST_F(ProgressWindow, GoesBeforeTheApplicationStartsAgain) {
  for (const char16_t* finishMode : {u"0", u"1"}) {
    ResetRunState();
    Forget();
    Os.AddFile(u"C:\\App\\main.exe", "MZ");
    Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
    Run("C:\\App\\core.dll\r\nEditor|6|progress\r\n", finishMode);
    const std::ptrdiff_t close = IndexOf("ProgressWindow.Close");
    ASSERT_GE(close, 0) << U8(finishMode);
    EXPECT_LT(close, IndexOf("WinExec(\"C:\\App\\main.exe\"")) << U8(finishMode);
    if (finishMode == std::u16string(u"1")) {  // the wait for the setup's end, then the delete
      EXPECT_LT(close, LastIndexOf("GetThreadPriority"));
      EXPECT_LT(close, IndexOf("DeleteFileW(C:\\App\\main.exe)"));
    }
  }
}

// An error ends the run: the window goes, as it stands, before the box.
TEST_F(ProgressWindow, GoesBeforeTheErrorBoxWithoutFillingTheBar) {
  Os.AddFile(u"C:\\App\\setup.exe.uTMP", "MZ");
  Os.OnWinExec = [&](const std::string&, uint32_t) -> uint32_t {
    Os.TickCount += 2000;
    throw TRunError(TErrorKind::ekMissingField, u"The queue line lacks Extra1.");
  };
  EXPECT_EQ(Run("Editor|6|progress\r\nC:\\App\\setup.exe|2|nodelete\r\n"), 1);
  ASSERT_EQ(Os.ProgressWindows.size(), 1u);
  EXPECT_TRUE(Os.ProgressWindows[0].WasShown());
  EXPECT_LT(Os.ProgressWindows[0].Updates.back().Position, ProgressRange);
  EXPECT_LT(IndexOf("ProgressWindow.Close"), IndexOf("MessageBoxW"));
}

// A window the system cannot make changes nothing of the run.
TEST_F(ProgressWindow, ARunWithoutItsWindowGoesOn) {
  Os.bProgressWindowAvailable = false;
  Os.AddFile(u"C:\\App\\core.dll.uTMP", "new");
  Run("Editor|6|progress\r\nC:\\App\\core.dll\r\n");
  EXPECT_GE(IndexOf("CreateProgressWindow(Editor, 1000)"), 0);
  EXPECT_EQ(Os.Content(u"C:\\App\\core.dll"), "new");
}

}  // namespace
}  // namespace velmor
