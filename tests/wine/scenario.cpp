#include "tests/wine/scenario.h"

#include "tests/helpers/helper_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace velmor::wine {

// The first call only measures and the second fills. The length is passed explicitly, so n counts
// no terminator. Empty text returns early because the API rejects a length of 0.
std::wstring Utf8ToWide(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string WideToUtf8(const std::wstring& text) {
  if (text.empty()) return {};
  // For CP_UTF8 the last two arguments must be null, or the call fails.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring BuildDirectory() {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring p(path, n);
  // The result has no trailing backslash; callers add their own.
  return p.substr(0, p.find_last_of(L'\\'));
}

// VELMOR_UPDATER runs the scenarios with another build of the updater (the
// release check's signed programs).
std::wstring UpdaterPath() {
  wchar_t other[MAX_PATH * 4];
  const DWORD n = GetEnvironmentVariableW(L"VELMOR_UPDATER", other, MAX_PATH * 4);
  // n is 0 when the variable is unset and the needed size when the buffer is too small; both fall
  // back to the default build.
  if (n > 0 && n < MAX_PATH * 4) return std::wstring(other, n);
  return BuildDirectory() + L"\\VelmorUpdater.exe";
}
std::wstring HelperPath(const std::wstring& name) {
  return BuildDirectory() + L"\\" + name + L".exe";
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

DWORD Attributes(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

std::string ReadBytes(const std::wstring& path) { return helpers::ReadAll(path); }

void WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // ASSERT leaves only this function: the failure is recorded, but the calling scenario runs on.
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << WideToUtf8(path);
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
}

bool WaitForFile(const std::wstring& path, DWORD timeoutMs) {
  // The unsigned difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 it gives 32
  // ms.
  for (DWORD start = GetTickCount(); GetTickCount() - start < timeoutMs; Sleep(10))
    if (!ReadBytes(path).empty()) return true;
  return false;
}

std::vector<std::string> LogLines(const std::wstring& helperExe) {
  std::vector<std::string> lines;
  std::istringstream in(ReadBytes(helperExe + L".log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TProcess::TProcess(PROCESS_INFORMATION info) : Info(info) {}
// The source is emptied so that only one destructor closes the handles.
TProcess::TProcess(TProcess&& other) noexcept : Info(other.Info) { other.Info = {}; }
TProcess& TProcess::operator=(TProcess&& other) noexcept {
  // The handles held before go to other and are closed when it is destroyed.
  std::swap(Info, other.Info);
  return *this;
}
// Closing the handles does not end the process; a child nobody waited for runs on.
TProcess::~TProcess() {
  if (Info.hProcess) CloseHandle(Info.hProcess);
  if (Info.hThread) CloseHandle(Info.hThread);
}

bool TProcess::IsRunning() const {
  return Info.hProcess && WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT;
}

DWORD TProcess::Wait(DWORD timeoutMs) {
  // An empty TProcess, as a failed Start returns, also gives TimedOut, so it cannot pass for exit
  // code 0.
  if (!Info.hProcess) return TimedOut;
  if (WaitForSingleObject(Info.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(Info.hProcess, TimedOut);
    // TerminateProcess only begins the end; this waits until the process is really gone.
    WaitForSingleObject(Info.hProcess, 5000);
    return TimedOut;
  }
  DWORD code = 0;
  GetExitCodeProcess(Info.hProcess, &code);
  return code;
}

TProcess Start(const std::wstring& commandLine, const std::wstring& directory, HANDLE job) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Wine under a heavy load now and then fails a start with error 1359
  // (internal error) before the program runs any code: tried again.
  bool bStarted = false;
  DWORD error = 0;
  for (int attempt = 0; attempt < 3 && !bStarted; ++attempt) {
    std::wstring line = commandLine;
    bStarted =
        CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, job ? CREATE_SUSPENDED : 0,
                       nullptr, directory.empty() ? nullptr : directory.c_str(), &si, &pi) != FALSE;
    error = bStarted ? 0 : GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
    Sleep(500);
  }
  if (!bStarted) {
    ADD_FAILURE() << "cannot start " << WideToUtf8(commandLine) << ": " << error;
    return TProcess();
  }
  if (job) {
    EXPECT_TRUE(AssignProcessToJobObject(job, pi.hProcess)) << GetLastError();
    ResumeThread(pi.hThread);
  }
  return TProcess(pi);
}

TProcess StartUnelevated(const std::wstring& commandLine, const std::wstring& directory) {
  HANDLE own = nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  HANDLE primary = nullptr;
  const bool bToken = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own) &&
                      GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size) &&
                      DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr,
                                       SecurityImpersonation, TokenPrimary, &primary);
  if (own) CloseHandle(own);
  if (linked.LinkedToken) CloseHandle(linked.LinkedToken);
  if (!bToken) {
    ADD_FAILURE() << "no unelevated token: " << GetLastError();
    return TProcess();
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring line = commandLine;
  const bool bStarted = CreateProcessAsUserW(primary, nullptr, line.data(), nullptr, nullptr, FALSE,
                                             0, nullptr, directory.c_str(), &si, &pi);
  CloseHandle(primary);
  if (!bStarted) {
    ADD_FAILURE() << "cannot start " << WideToUtf8(commandLine) << ": " << GetLastError();
    return TProcess();
  }
  return TProcess(pi);
}

namespace {

void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      // A read-only file could not be deleted. fd still holds the attributes as found, so the test
      // for a directory below is unaffected.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(path);
      else
        DeleteFileW(path.c_str());
    } while (FindNextFileW(h, &fd));
    FindClose(h);
  }
  // Works only on an empty directory, hence the contents go first.
  RemoveDirectoryW(dir.c_str());
}

void MakeDirectories(const std::wstring& path) {
  // Starts at 3 to skip the drive root: C:\\a\\b creates C:\\a at i = 4 and C:\\a\\b at i = 6.
  // Directories that exist already just make the call fail, which is ignored.
  for (size_t i = 3; i <= path.size(); ++i)
    if (i == path.size() || path[i] == L'\\') CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
}

}  // namespace

TScenario::TScenario(const std::wstring& name) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  RootDir = std::wstring(temp) + L"velmor-scenarios\\" + name;
  // Cleared at the start, not in the destructor, so the files stay for a look after the run.
  // Scenarios running at the same time need different names.
  RemoveTree(RootDir);
  MakeDirectories(RootDir);
}

TScenario::~TScenario() {
  // Also reached when an ASSERT ends the test early. It signals the helpers but does not wait for
  // them.
  for (const std::wstring& helper : Started) Stop(helper);
}

std::wstring TScenario::Path(const std::wstring& relative) const {
  return RootDir + L"\\" + relative;
}

void TScenario::File(const std::wstring& relative, const std::string& bytes) {
  std::wstring path = Path(relative);
  MakeDirectories(path.substr(0, path.find_last_of(L'\\')));
  WriteBytes(path, bytes);
}

std::wstring TScenario::Helper(const std::wstring& helper, const std::wstring& relative) {
  std::wstring path = Path(relative);
  MakeDirectories(path.substr(0, path.find_last_of(L'\\')));
  EXPECT_TRUE(CopyFileW(HelperPath(helper).c_str(), path.c_str(), FALSE)) << WideToUtf8(path);
  return path;
}

TProcess TScenario::StartHelper(const std::wstring& helperExe, const std::wstring& args) {
  Started.push_back(helperExe);
  // A .stop left from before would end the new helper at once.
  DeleteFileW((helperExe + L".stop").c_str());
  TProcess p = Start(L"\"" + helperExe + L"\" " + args, RootDir);
  // Running means it has logged its start.
  EXPECT_TRUE(WaitForFile(helperExe + L".log", 20000)) << WideToUtf8(helperExe);
  return p;
}

void TScenario::Stop(const std::wstring& helperExe) {
  HANDLE h = CreateFileW((helperExe + L".stop").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         0, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

DWORD TScenario::RunUpdater(const std::wstring& arguments, DWORD timeoutMs) {
  // The temporary TProcess lives until Wait has returned.
  return StartUpdater(arguments).Wait(timeoutMs);
}

TProcess TScenario::StartUpdater(const std::wstring& arguments) {
  return Start(L"\"" + UpdaterPath() + L"\" " + arguments, RootDir);
}

TProcess TScenario::StartBoxReader(const TProcess& program, DWORD timeoutMs) const {
  const std::wstring box = Path(L"box.txt");
  DeleteFileW(box.c_str());
  return Start(L"\"" + HelperPath(L"box_reader") + L"\" \"" + box + L"\" " +
                   std::to_wstring(program.Id()) + L" " + std::to_wstring(timeoutMs),
               RootDir);
}

std::map<std::wstring, std::wstring> RunOnceCommandLines() {
  std::map<std::wstring, std::wstring> entries;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                    KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return entries;
  wchar_t name[256], data[4096];
  for (DWORD i = 0, size = 256, bytes = sizeof data;
       RegEnumValueW(key, i, name, &size, nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                     &bytes) == ERROR_SUCCESS;
       ++i, size = 256, bytes = sizeof data)
    if (std::wstring_view(name).starts_with(L"VelmorUpdater."))
      entries[name] = std::wstring(data, wcsnlen(data, bytes / sizeof(wchar_t)));
  RegCloseKey(key);
  return entries;
}

std::vector<std::wstring> RunOnceEntries(const TScenario& s) {
  std::vector<std::wstring> names;
  for (const auto& [name, commandLine] : RunOnceCommandLines())
    if (commandLine.find(s.Root() + L"\\") != std::wstring::npos) names.push_back(name);
  return names;
}

void CutOffInItsInstaller(TScenario& s, const std::wstring& queue) {
  const std::wstring setup = s.Path(L"App\\setup.exe");
  s.File(L"App\\setup.exe.uTMP", ReadBytes(HelperPath(L"standin_installer")));
  s.File(L"App\\setup.exe.ms", "2000");
  s.File(L"App\\left.txt.uTMP", "new");
  s.File(queue, WideToUtf8(setup) + "|2|nodelete\r\n");
  TProcess updater =
      s.StartUpdater(L"\"" + s.Path(L"App\\main.exe") + L"\" 2 \"" + s.Path(queue) + L"\"");
  ASSERT_TRUE(WaitForFile(setup + L".log", 20000));
  EXPECT_EQ(updater.Wait(0), TimedOut);  // killed in the installer's wait
  EXPECT_EQ(ReadBytes(s.Path(L"App\\left.txt.uTMP")), "new");
}

std::vector<std::wstring> Matching(TScenario& s, const std::wstring& pattern) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(s.Path(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do names.push_back(found.cFileName);
  while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

}  // namespace velmor::wine
