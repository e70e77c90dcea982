// The harness of the Wine scenarios: a fresh directory per scenario, the
// real VelmorUpdater.exe started as a child, helper programs put in place,
// and the files and processes checked afterwards.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace velmor::wine {

constexpr DWORD TimedOut = 0xDEADu;

// The directory the test binary, the updater and the helpers live in.
std::wstring BuildDirectory();
std::wstring UpdaterPath();
std::wstring HelperPath(const std::wstring& name);  // "standin_main" -> its .exe

bool Exists(const std::wstring& path);
DWORD Attributes(const std::wstring& path);
std::string ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);
// Polls until the file exists (and is not empty), or the time is up.
bool WaitForFile(const std::wstring& path, DWORD timeoutMs);
// The lines a helper logged (UTF-8, one command line per start).
std::vector<std::string> LogLines(const std::wstring& helperExe);

class TProcess {
 public:
  TProcess() = default;
  explicit TProcess(PROCESS_INFORMATION info);
  TProcess(TProcess&& other) noexcept;
  TProcess& operator=(TProcess&& other) noexcept;
  ~TProcess();
  bool IsRunning() const;
  // Exit code, or TimedOut after killing a process that outlived the time.
  DWORD Wait(DWORD timeoutMs);
  DWORD Id() const { return Info.dwProcessId; }

 private:
  PROCESS_INFORMATION Info{};
};

// Starts commandLine (the program quoted in it) in directory; with a job,
// inside it before it runs, so every process it starts is in the job too.
TProcess Start(const std::wstring& commandLine, const std::wstring& directory,
               HANDLE job = nullptr);

// Starts commandLine as Start does, with the unelevated token linked to this
// process's elevated one (Wine runs every program elevated).
TProcess StartUnelevated(const std::wstring& commandLine, const std::wstring& directory);

class TScenario;
// The names in the scenario's directory that match the pattern (Root-relative).
std::vector<std::wstring> Matching(TScenario& s, const std::wstring& pattern);

class TScenario {
 public:
  explicit TScenario(const std::wstring& name);
  ~TScenario();
  const std::wstring& Root() const { return RootDir; }
  std::wstring Path(const std::wstring& relative) const;  // Root + "\" + relative
  void File(const std::wstring& relative, const std::string& bytes);
  // Copies a helper program to Path(relative).
  std::wstring Helper(const std::wstring& helper, const std::wstring& relative);
  // Starts a helper copied to Path(relative); it runs until Stop().
  TProcess StartHelper(const std::wstring& helperExe, const std::wstring& args = L"");
  static void Stop(const std::wstring& helperExe);
  // Runs the updater with these arguments in Root; returns its exit code.
  DWORD RunUpdater(const std::wstring& arguments, DWORD timeoutMs = 60000);
  TProcess StartUpdater(const std::wstring& arguments);
  // Starts box_reader for program's message box: it writes the box's
  // caption, text and icon to Path("box.txt") (removed first) and presses OK.
  TProcess StartBoxReader(const TProcess& program, DWORD timeoutMs) const;

 private:
  std::wstring RootDir;
  std::vector<std::wstring> Started;  // helpers to stop at the end
};

// The machine's RunOnce entries of updaters: their command lines by name.
std::map<std::wstring, std::wstring> RunOnceCommandLines();
// The names of the machine's RunOnce entries that finish an update run of
// this scenario (others of the prefix's earlier tests may stand beside them).
std::vector<std::wstring> RunOnceEntries(const TScenario& s);
// A run for App\main.exe of a queue (at Path(queue)) whose one line,
// App\setup.exe|2|nodelete, starts a stand-in installer that takes two
// seconds, with App\left.txt.uTMP for the sweep: the updater is killed in the
// installer's wait, as a logoff ends it, and its record and RunOnce entry
// stay.
void CutOffInItsInstaller(TScenario& s, const std::wstring& queue = L"queue.txt");

}  // namespace velmor::wine
