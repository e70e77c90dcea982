// What the native tests share: a fresh fake Windows and run state per test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_state.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"

namespace velmor {

class TFakeTest : public ::testing::Test {
 protected:
  TFakeTest() { ResetRunState(); }
  ~TFakeTest() override { ResetRunState(); }

  // The calls logged since the last Forget(), optionally only those named.
  std::vector<std::string> Calls(const std::vector<std::string>& names = {}) const {
    return names.empty() ? Os.Calls : Os.CallsNamed(names);
  }
  void Forget() { Os.Calls.clear(); }

  fake::TFakePlatform Os;
};

// The run keeps a record, as an update run's start leaves it when its state
// directory can be trusted: the steps that wait for their entry are made.
inline void KeepRunRecord(fake::TFakePlatform& os) {
  os.AddDirectory(os.CommonAppData + u"\\VelmorUpdater");
  RunState().Recovery.bRecording = true;
  RunState().Recovery.RecordPath = os.CommonAppData + u"\\VelmorUpdater\\test.run";
}

// An update run whose main program is C:\App\main.exe, set up as the mode
// selection leaves it (the shortcut store made), with the log emptied.
class TMainProgramTest : public TFakeTest {
 protected:
  TMainProgramTest() {
    RunState().MainProgramPath = u"C:\\App\\main.exe";
    RunState().MainProgramDir = u"C:\\App\\";
    RunState().ShortcutLink = std::make_unique<TShortcutLink>();
    Forget();
  }
};

inline std::string U8(const std::u16string& text) { return ToUtf8(text); }

}  // namespace velmor
