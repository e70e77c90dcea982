// The platform contract's world on the real system: directories under the
// user's temp directory and on drive E:, and programs that are copies of the
// stand-in main program beside this test binary.
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/win32_platform.h"
#include "tests/native/platform_contract.h"

namespace velmor::contract {
namespace {

std::wstring W(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }
std::u16string U(const std::wstring& s) { return std::u16string(s.begin(), s.end()); }

std::wstring BesideThisProgram(const std::wstring& name) {
  std::vector<wchar_t> path(32768);
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  std::wstring self(path.data(), n);
  return self.substr(0, self.find_last_of(L'\\') + 1) + name;
}

// Removes a tree whatever its attributes.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // Following these two would go round in this directory or climb into its parent and delete
      // there.
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(path);
      else
        DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &found));
    // An open search handle keeps the directory in use, so it is closed before the directory is
    // removed.
    FindClose(search);
  }
  RemoveDirectoryW(dir.c_str());
}

class TWin32World : public TContractWorld {
 public:
  TWin32World() {
    SetPlatform(&Win32Platform());
    bWine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    // Wine's user is the Unix user, by name.
    wchar_t user[256];
    DWORD size = 256;
    bRoot = bWine && GetUserNameW(user, &size) && std::wstring(user) == L"root";
  }
  ~TWin32World() override {
    for (HANDLE process : Programs) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
    for (const std::wstring& dir : Made) RemoveTree(dir);
    for (HANDLE event : Events) CloseHandle(event);
    SetPlatform(nullptr);
  }

  TPlatform& Os() override { return Win32Platform(); }
  bool IsWine() const override { return bWine; }
  bool IsRoot() const override { return bRoot; }
  bool IsWindows() const override { return !bWine; }
  std::u16string Root() override {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    return NewDirectory(std::wstring(temp, n));
  }
  std::u16string OtherDriveRoot() override {
    const DWORD root = GetFileAttributesW(L"E:\\");
    if (root == INVALID_FILE_ATTRIBUTES || !(root & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return NewDirectory(L"E:\\");
  }
  uint32_t StartProgram(const std::u16string& path) override {
    if (!CopyFileW(BesideThisProgram(L"standin_main.exe").c_str(), W(path).c_str(), TRUE)) return 0;
    return Launch(L"\"" + W(path) + L"\"", W(path) + L".log");
  }
  uint32_t StartHolder(const std::u16string& file) override {
    // A copy of its own: it logs beside its image.
    const std::wstring image = W(Root()) + L"holder.exe";
    if (!CopyFileW(BesideThisProgram(L"file_holder.exe").c_str(), image.c_str(), TRUE)) return 0;
    return Launch(L"\"" + image + L"\" \"" + W(file) + L"\" 0 60000", image + L".log");
  }
  void HoldEvent(const std::u16string& name) override {
    if (HANDLE event = CreateEventW(nullptr, TRUE, FALSE, W(name).c_str())) Events.push_back(event);
  }

 private:
  // Started once it has logged its start (it maps its image before), or
  // ended; its process id, or 0 when it could not start.
  uint32_t Launch(std::wstring commandLine, const std::wstring& log) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
      return 0;
    CloseHandle(info.hThread);
    Programs.push_back(info.hProcess);
    for (int i = 0; i < 500; ++i)
      if (GetFileAttributesW(log.c_str()) != INVALID_FILE_ATTRIBUTES ||
          WaitForSingleObject(info.hProcess, 10) != WAIT_TIMEOUT)
        break;
    return info.dwProcessId;
  }
  std::u16string NewDirectory(const std::wstring& parent) {
    const std::wstring dir = parent + L"velmor-contract-" + std::to_wstring(GetCurrentProcessId()) +
                             L"-" + std::to_wstring(Made.size());
    RemoveTree(dir);
    if (!CreateDirectoryW(dir.c_str(), nullptr)) return {};
    Made.push_back(dir);
    return U(dir) + u"\\";
  }

  bool bWine = false;
  bool bRoot = false;
  std::vector<std::wstring> Made;
  std::vector<HANDLE> Programs;
  std::vector<HANDLE> Events;
};

}  // namespace

std::unique_ptr<TContractWorld> MakeWin32World() { return std::make_unique<TWin32World>(); }

}  // namespace velmor::contract
#endif
