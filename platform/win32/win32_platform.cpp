// Forwards every operation to the system. Handles cross as THandleValue and
// are owned by the caller's RAII types; COM pointers are owned here.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: the shell and Toolhelp headers rely on its types.
#include <aclapi.h>
#include <objbase.h>
#include <ole2.h>
#include <shlobj.h>
#include <sddl.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <cstring>
#include <iterator>
#include <vector>

#include "platform/win32/progress_window.h"
#include "platform/win32/win32_platform.h"

// RtlGenRandom, as advapi32 exports it (ntsecapi.h would rename the
// platform's method of that name).
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace velmor {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(GenericRead == GENERIC_READ && GenericWrite == GENERIC_WRITE);
static_assert(FileShareRead == FILE_SHARE_READ && FileShareWrite == FILE_SHARE_WRITE &&
              FileShareDelete == FILE_SHARE_DELETE);
static_assert(OpenExisting == OPEN_EXISTING && CreateAlways == CREATE_ALWAYS &&
              CreateNew == CREATE_NEW && OpenAlways == OPEN_ALWAYS);
static_assert(FileAttributeArchive == FILE_ATTRIBUTE_ARCHIVE &&
              FileAttributeNormal == FILE_ATTRIBUTE_NORMAL &&
              FileAttributeHidden == FILE_ATTRIBUTE_HIDDEN &&
              FileAttributeReadonly == FILE_ATTRIBUTE_READONLY &&
              FileAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY &&
              FileAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);
static_assert(MovefileReplaceExisting == MOVEFILE_REPLACE_EXISTING &&
              FileFlagOpenReparsePoint == FILE_FLAG_OPEN_REPARSE_POINT);
static_assert(ErrorSharingViolation == ERROR_SHARING_VIOLATION &&
              ErrorLockViolation == ERROR_LOCK_VIOLATION &&
              ErrorFileNotFound == ERROR_FILE_NOT_FOUND &&
              ErrorPathNotFound == ERROR_PATH_NOT_FOUND);
static_assert(Th32csSnapprocess == TH32CS_SNAPPROCESS && ProcessTerminate == PROCESS_TERMINATE);
static_assert(ThreadPriorityLowest == THREAD_PRIORITY_LOWEST && PmRemove == PM_REMOVE);
static_assert(Synchronize == SYNCHRONIZE && MutexModifyState == MUTEX_MODIFY_STATE &&
              LoadLibrarySearchSystem32 == 0x00000800);
static_assert(MbIconError == MB_ICONERROR && MbIconInformation == MB_ICONINFORMATION &&
              MbTaskModal == MB_TASKMODAL);
static_assert(CsidlDesktopDirectory == CSIDL_DESKTOPDIRECTORY &&
              CsidlCommonDesktopDirectory == CSIDL_COMMON_DESKTOPDIRECTORY);
static_assert(SlgpUncPriority == SLGP_UNCPRIORITY && StgmRead == STGM_READ);
static_assert(MaxPath == MAX_PATH);
static_assert(CsidlLocalAppData == CSIDL_LOCAL_APPDATA &&
              CsidlCommonAppData == CSIDL_COMMON_APPDATA);

const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

// Security attributes whose descriptor is made from SDDL text; freed with
// LocalFree, the last error kept for the call they served.
class TSddlAttributes {
 public:
  explicit TSddlAttributes(const std::u16string& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            W(sddl), SDDL_REVISION_1, &Attributes.lpSecurityDescriptor, nullptr))
      Attributes.lpSecurityDescriptor = nullptr;
  }
  ~TSddlAttributes() {
    if (!Attributes.lpSecurityDescriptor) return;
    const DWORD error = ::GetLastError();
    ::LocalFree(Attributes.lpSecurityDescriptor);
    ::SetLastError(error);
  }
  TSddlAttributes(const TSddlAttributes&) = delete;
  TSddlAttributes& operator=(const TSddlAttributes&) = delete;

  explicit operator bool() const { return Attributes.lpSecurityDescriptor != nullptr; }
  SECURITY_ATTRIBUTES* Get() { return &Attributes; }

 private:
  SECURITY_ATTRIBUTES Attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};
const wchar_t* W(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }

HKEY RootKey(TRegistryRoot root) {
  return root == rrLocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}
wchar_t* W(char16_t* s) { return reinterpret_cast<wchar_t*>(s); }
HANDLE H(THandleValue h) { return reinterpret_cast<HANDLE>(h); }
THandleValue V(HANDLE h) { return reinterpret_cast<THandleValue>(h); }

// Keeps only the attributes, size and long name; times and the short name are dropped.
void ToFindData(const WIN32_FIND_DATAW& in, TFindData& out) {
  out.FileAttributes = in.dwFileAttributes;
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  out.FileSize = (static_cast<uint64_t>(in.nFileSizeHigh) << 32) | in.nFileSizeLow;
  // The whole array is copied, its NUL included, so equal sizes are what keep the copy inside both
  // buffers.
  static_assert(sizeof out.FileName == sizeof in.cFileName);
  std::memcpy(out.FileName, in.cFileName, sizeof out.FileName);
}

void ToProcessEntry(const PROCESSENTRY32W& in, TProcessEntry& out) {
  out.ProcessId = in.th32ProcessID;
  static_assert(sizeof out.ExeFile == sizeof in.szExeFile);
  std::memcpy(out.ExeFile, in.szExeFile, sizeof out.ExeFile);
}

// Rebuilds the system's message from the fields PeekMessageW copied out. Any member not set here
// stays zero.
MSG ToMsg(const TMsg& in) {
  MSG out{};
  out.hwnd = reinterpret_cast<HWND>(in.Hwnd);
  out.message = in.Message;
  out.wParam = in.WParam;
  out.lParam = in.LParam;
  out.time = in.Time;
  out.pt.x = in.PtX;
  out.pt.y = in.PtY;
  return out;
}

// Owns one COM interface pointer.
template <class T>
class TComPtr {
 public:
  TComPtr() = default;
  // A copy would hold the same pointer without a reference of its own, and the second destructor
  // would release it once too often.
  TComPtr(const TComPtr&) = delete;
  TComPtr& operator=(const TComPtr&) = delete;
  // The pointer is null when the call meant to fill it failed or was never reached; then there is
  // nothing to release.
  ~TComPtr() {
    if (Ptr != nullptr) Ptr->Release();
  }
  T* operator->() const { return Ptr; }
  T* Get() const { return Ptr; }
  // Gives COM the address to store a new reference in. Use it only while the pointer is empty,
  // because a reference already held would be overwritten without a Release.
  void** Out() { return reinterpret_cast<void**>(&Ptr); }

 private:
  T* Ptr = nullptr;
};

// One shell link object seen through three interfaces. CreateShellLink hands it out only when all
// three are set, so the methods use Persist and Link without checking. Each returns the HRESULT as
// it came: negative means failure.
class TWin32ShellLink : public TShellLinkObject {
 public:
  // Members in this order so that the interfaces go before the object.
  TComPtr<IUnknown> Object;
  TComPtr<IPersistFile> Persist;
  TComPtr<IShellLinkW> Link;

  int32_t Load(const std::u16string& path, uint32_t mode) override {
    return Persist->Load(W(path), mode);
  }
  // With remember set, the object takes path as its current file from then on.
  int32_t Save(const std::u16string& path, bool remember) override {
    return Persist->Save(W(path), remember ? TRUE : FALSE);
  }
  int32_t GetPath(char16_t* buffer, int size, uint32_t flags) override {
    // The call can also describe the link's target; that part lands in scratch and is dropped.
    WIN32_FIND_DATAW scratch{};
    return Link->GetPath(W(buffer), size, &scratch, flags);
  }
  int32_t GetWorkingDirectory(char16_t* buffer, int size) override {
    return Link->GetWorkingDirectory(W(buffer), size);
  }
  int32_t GetIconLocation(char16_t* buffer, int size, int32_t& index) override {
    // The local starts at 0 and is copied out even when the call fails, so the caller's index is
    // always overwritten. GetShowCmd and GetHotkey work the same way.
    int i = 0;
    HRESULT hr = Link->GetIconLocation(W(buffer), size, &i);
    index = i;
    return hr;
  }
  int32_t GetArguments(char16_t* buffer, int size) override {
    return Link->GetArguments(W(buffer), size);
  }
  int32_t GetDescription(char16_t* buffer, int size) override {
    return Link->GetDescription(W(buffer), size);
  }
  int32_t GetShowCmd(int32_t& show) override {
    int s = 0;
    HRESULT hr = Link->GetShowCmd(&s);
    show = s;
    return hr;
  }
  int32_t GetHotkey(uint16_t& hotkey) override {
    WORD k = 0;
    HRESULT hr = Link->GetHotkey(&k);
    hotkey = k;
    return hr;
  }
  int32_t SetPath(const char16_t* path) override { return Link->SetPath(W(path)); }
  int32_t SetWorkingDirectory(const char16_t* dir) override {
    return Link->SetWorkingDirectory(W(dir));
  }
  int32_t SetIconLocation(const char16_t* path, int32_t index) override {
    return Link->SetIconLocation(W(path), index);
  }
  int32_t SetArguments(const char16_t* args) override { return Link->SetArguments(W(args)); }
  int32_t SetDescription(const char16_t* description) override {
    return Link->SetDescription(W(description));
  }
  int32_t SetShowCmd(int32_t show) override { return Link->SetShowCmd(show); }
  int32_t SetHotkey(uint16_t hotkey) override { return Link->SetHotkey(hotkey); }
};

class TWin32Platform : public TPlatform {
 public:
  THandleValue CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                           uint32_t disposition, uint32_t flags) override {
    return V(::CreateFileW(W(path), access, share, nullptr, disposition, flags, nullptr));
  }
  uint32_t GetFileSize(THandleValue file) override { return ::GetFileSize(H(file), nullptr); }
  bool GetFileSizeEx(THandleValue file, int64_t& size) override {
    LARGE_INTEGER li{};
    BOOL ok = ::GetFileSizeEx(H(file), &li);
    size = li.QuadPart;
    return ok != FALSE;
  }
  bool SetFilePointerEx(THandleValue file, int64_t distance, uint32_t method) override {
    LARGE_INTEGER li{};
    li.QuadPart = distance;
    return ::SetFilePointerEx(H(file), li, nullptr, method) != FALSE;
  }
  bool ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) override {
    DWORD n = 0;
    BOOL ok = ::ReadFile(H(file), buffer, count, &n, nullptr);
    read = n;
    return ok != FALSE;
  }
  bool WriteFile(THandleValue file, const void* buffer, uint32_t count,
                 uint32_t& written) override {
    DWORD n = 0;
    BOOL ok = ::WriteFile(H(file), buffer, count, &n, nullptr);
    written = n;
    return ok != FALSE;
  }
  bool CloseHandle(THandleValue handle) override { return ::CloseHandle(H(handle)) != FALSE; }
  THandleValue FindFirstFileW(const std::u16string& pattern, TFindData& data) override {
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileW(W(pattern), &fd);
    if (h != INVALID_HANDLE_VALUE) ToFindData(fd, data);
    return V(h);
  }
  bool FindNextFileW(THandleValue find, TFindData& data) override {
    WIN32_FIND_DATAW fd{};
    if (!::FindNextFileW(H(find), &fd)) return false;
    ToFindData(fd, data);
    return true;
  }
  bool FindClose(THandleValue find) override { return ::FindClose(H(find)) != FALSE; }
  bool MoveFileExW(const std::u16string& from, const std::u16string& to, uint32_t flags) override {
    return ::MoveFileExW(W(from), W(to), flags) != FALSE;
  }
  bool MoveFileW(const std::u16string& from, const std::u16string& to) override {
    return ::MoveFileW(W(from), W(to)) != FALSE;
  }
  bool CopyFileW(const std::u16string& from, const std::u16string& to,
                 bool bFailIfExists) override {
    return ::CopyFileW(W(from), W(to), bFailIfExists ? TRUE : FALSE) != FALSE;
  }
  bool DeleteFileW(const std::u16string& path) override { return ::DeleteFileW(W(path)) != FALSE; }
  bool RemoveDirectoryW(const std::u16string& path) override {
    return ::RemoveDirectoryW(W(path)) != FALSE;
  }
  bool CreateDirectoryW(const std::u16string& path) override {
    return ::CreateDirectoryW(W(path), nullptr) != FALSE;
  }
  uint32_t GetFileAttributesW(const std::u16string& path) override {
    return ::GetFileAttributesW(W(path));
  }
  bool SetFileAttributesW(const std::u16string& path, uint32_t attributes) override {
    return ::SetFileAttributesW(W(path), attributes) != FALSE;
  }
  uint32_t GetTempPathW(uint32_t size, char16_t* buffer) override {
    return ::GetTempPathW(size, W(buffer));
  }
  uint32_t GetLastError() override { return ::GetLastError(); }
  std::u16string FormatMessageW(uint32_t error) override {
    // FORMAT_MESSAGE_MAX_WIDTH_MASK: the text's own line breaks become spaces.
    char16_t text[512] = {};
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(text), static_cast<DWORD>(std::size(text)),
        nullptr);
    return std::u16string(text, n);
  }

  THandleValue CreateToolhelp32Snapshot(uint32_t flags, uint32_t processId) override {
    return V(::CreateToolhelp32Snapshot(flags, processId));
  }
  bool Process32FirstW(THandleValue snapshot, TProcessEntry& entry) override {
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;  // 556 bytes in the 32-bit build
    if (!::Process32FirstW(H(snapshot), &pe)) return false;
    ToProcessEntry(pe, entry);
    return true;
  }
  bool Process32NextW(THandleValue snapshot, TProcessEntry& entry) override {
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    if (!::Process32NextW(H(snapshot), &pe)) return false;
    ToProcessEntry(pe, entry);
    return true;
  }
  THandleValue OpenProcess(uint32_t access, bool bInherit, uint32_t processId) override {
    return V(::OpenProcess(access, bInherit ? TRUE : FALSE, processId));
  }
  bool TerminateProcess(THandleValue process, uint32_t exitCode) override {
    return ::TerminateProcess(H(process), exitCode) != FALSE;
  }
  std::u16string QueryFullProcessImageNameW(THandleValue process) override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD size = static_cast<DWORD>(buffer.size());
      if (::QueryFullProcessImageNameW(H(process), 0, buffer.data(), &size))
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size);
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) return {};
      buffer.resize(buffer.size() * 2);
    }
  }
  bool Thread32First(THandleValue snapshot, TThreadEntry& entry) override {
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    if (!::Thread32First(H(snapshot), &te)) return false;
    entry = {te.th32ThreadID, te.th32OwnerProcessID};
    return true;
  }
  bool Thread32Next(THandleValue snapshot, TThreadEntry& entry) override {
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    if (!::Thread32Next(H(snapshot), &te)) return false;
    entry = {te.th32ThreadID, te.th32OwnerProcessID};
    return true;
  }
  THandleValue OpenThread(uint32_t access, bool bInherit, uint32_t threadId) override {
    return V(::OpenThread(access, bInherit ? TRUE : FALSE, threadId));
  }
  uint32_t SuspendThread(THandleValue thread) override { return ::SuspendThread(H(thread)); }
  uint32_t ResumeThread(THandleValue thread) override { return ::ResumeThread(H(thread)); }
  uint32_t WinExec(const std::string& commandLine, uint32_t show) override {
    return ::WinExec(commandLine.c_str(), show);
  }
  std::u16string GetCommandLineW() override {
    return reinterpret_cast<const char16_t*>(::GetCommandLineW());
  }
  std::u16string GetModuleFileNameW() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size())
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), n);
      buffer.resize(buffer.size() * 2);
    }
  }
  uint32_t GetCurrentProcessId() override { return ::GetCurrentProcessId(); }
  THandleValue GetCurrentProcess() override { return V(::GetCurrentProcess()); }
  bool OpenProcessToken(THandleValue process, uint32_t access, THandleValue& token) override {
    HANDLE opened = nullptr;
    const bool bOk = ::OpenProcessToken(H(process), access, &opened) != FALSE;
    token = V(opened);
    return bOk;
  }
  bool GetTokenInformation(THandleValue token, int informationClass,
                           TTokenElevation& information) override {
    TOKEN_ELEVATION elevation{};
    DWORD returned = 0;
    const bool bOk =
        ::GetTokenInformation(H(token), static_cast<TOKEN_INFORMATION_CLASS>(informationClass),
                              &elevation, sizeof elevation, &returned) != FALSE;
    information.TokenIsElevated = elevation.TokenIsElevated;
    return bOk;
  }
  bool DuplicateTokenEx(THandleValue token, uint32_t access, int impersonationLevel, int tokenType,
                        THandleValue& newToken) override {
    HANDLE made = nullptr;
    const bool bOk =
        ::DuplicateTokenEx(H(token), access, nullptr,
                           static_cast<SECURITY_IMPERSONATION_LEVEL>(impersonationLevel),
                           static_cast<TOKEN_TYPE>(tokenType), &made) != FALSE;
    newToken = V(made);
    return bOk;
  }
  std::uintptr_t GetShellWindow() override {
    return reinterpret_cast<std::uintptr_t>(::GetShellWindow());
  }
  uint32_t GetWindowThreadProcessId(std::uintptr_t window, uint32_t& processId) override {
    DWORD id = 0;
    const DWORD thread = ::GetWindowThreadProcessId(reinterpret_cast<HWND>(window), &id);
    processId = id;
    return thread;
  }
  bool CreateProcessWithTokenW(THandleValue token, uint32_t logonFlags,
                               const std::u16string& commandLine, uint32_t creationFlags,
                               const TStartupInfo& startup,
                               TProcessInformation& information) override {
    // The call may write into the command line.
    std::vector<wchar_t> line(commandLine.begin(), commandLine.end());
    line.push_back(L'\0');
    STARTUPINFOW info{};
    info.cb = sizeof info;
    info.dwFlags = startup.Flags;
    info.wShowWindow = startup.ShowWindow;
    PROCESS_INFORMATION started{};
    const bool bOk =
        ::CreateProcessWithTokenW(H(token), logonFlags, nullptr, line.data(), creationFlags,
                                  nullptr, nullptr, &info, &started) != FALSE;
    information = {V(started.hProcess), V(started.hThread), started.dwProcessId,
                   started.dwThreadId};
    return bOk;
  }
  THandleValue GetCurrentThread() override { return V(::GetCurrentThread()); }
  int GetThreadPriority(THandleValue thread) override { return ::GetThreadPriority(H(thread)); }
  bool SetThreadPriority(THandleValue thread, int priority) override {
    return ::SetThreadPriority(H(thread), priority) != FALSE;
  }
  void Sleep(uint32_t milliseconds) override { ::Sleep(milliseconds); }
  bool PeekMessageW(TMsg& msg, std::uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax,
                    uint32_t remove) override {
    MSG m{};
    if (!::PeekMessageW(&m, reinterpret_cast<HWND>(hwnd), filterMin, filterMax, remove))
      return false;
    msg.Hwnd = reinterpret_cast<std::uintptr_t>(m.hwnd);
    msg.Message = m.message;
    msg.WParam = m.wParam;
    msg.LParam = m.lParam;
    msg.Time = m.time;
    msg.PtX = m.pt.x;
    msg.PtY = m.pt.y;
    return true;
  }
  bool TranslateMessage(const TMsg& msg) override {
    MSG m = ToMsg(msg);
    return ::TranslateMessage(&m) != FALSE;
  }
  std::intptr_t DispatchMessageW(const TMsg& msg) override {
    MSG m = ToMsg(msg);
    return ::DispatchMessageW(&m);
  }

  int MessageBoxW(std::uintptr_t owner, const std::u16string& text, const std::u16string& caption,
                  uint32_t type) override {
    return ::MessageBoxW(reinterpret_cast<HWND>(owner), W(text), W(caption), type);
  }

  THandleValue CreateMutexW(bool bInitialOwner, const std::u16string& name) override {
    return reinterpret_cast<THandleValue>(::CreateMutexW(nullptr, bInitialOwner, W(name)));
  }
  THandleValue OpenMutexW(uint32_t access, bool bInherit, const std::u16string& name) override {
    return reinterpret_cast<THandleValue>(::OpenMutexW(access, bInherit, W(name)));
  }
  THandleValue CreateMutexExW(const std::u16string& name, uint32_t access,
                              const std::u16string& sddl) override {
    TSddlAttributes security(sddl);
    if (!security) return NullHandleValue;
    return reinterpret_cast<THandleValue>(::CreateMutexExW(security.Get(), W(name), 0, access));
  }
  uint32_t MsgWaitForMultipleObjects(THandleValue handle, uint32_t milliseconds) override {
    const HANDLE object = reinterpret_cast<HANDLE>(handle);
    return ::MsgWaitForMultipleObjects(1, &object, FALSE, milliseconds, QS_ALLINPUT);
  }
  bool ReleaseMutex(THandleValue mutex) override {
    return ::ReleaseMutex(reinterpret_cast<HANDLE>(mutex));
  }
  // The 64-bit view in both builds: a 32-bit process on 64-bit Windows would
  // otherwise write the machine's keys under WOW6432Node.
  uint32_t RegSetKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                           const std::u16string& valueName, const std::u16string& text) override {
    HKEY key = nullptr;
    const LSTATUS opened =
        ::RegCreateKeyExW(RootKey(root), W(subKey), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY,
                          nullptr, &key, nullptr);
    if (opened != ERROR_SUCCESS) return static_cast<uint32_t>(opened);
    const LSTATUS set =
        ::RegSetValueExW(key, W(valueName), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                         static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    return static_cast<uint32_t>(set);
  }
  uint32_t RegDeleteKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                              const std::u16string& valueName) override {
    HKEY key = nullptr;
    const LSTATUS opened =
        ::RegOpenKeyExW(RootKey(root), W(subKey), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
    if (opened != ERROR_SUCCESS) return static_cast<uint32_t>(opened);
    const LSTATUS deleted = ::RegDeleteValueW(key, W(valueName));
    ::RegCloseKey(key);
    return static_cast<uint32_t>(deleted);
  }
  bool SetDefaultDllDirectories(uint32_t flags) override {
    // Looked up, not imported: a system without it (Windows 7 before
    // KB2533623) still starts the program. kernel32 is always loaded.
    using TSetDefaultDllDirectories = BOOL(WINAPI*)(DWORD);
    const auto set = reinterpret_cast<TSetDefaultDllDirectories>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    return set != nullptr && set(flags);
  }

  int32_t OleInitialize() override { return ::OleInitialize(nullptr); }
  void OleUninitialize() override { ::OleUninitialize(); }
  int32_t SHGetSpecialFolderLocation(int csidl, THandleValue& idList) override {
    PIDLIST_ABSOLUTE pidl = nullptr;
    HRESULT hr = ::SHGetSpecialFolderLocation(nullptr, csidl, &pidl);
    idList = reinterpret_cast<THandleValue>(pidl);
    return hr;
  }
  bool SHGetPathFromIDListW(THandleValue idList, char16_t* buffer) override {
    return ::SHGetPathFromIDListW(reinterpret_cast<PCIDLIST_ABSOLUTE>(idList), W(buffer)) != FALSE;
  }
  void CoTaskMemFree(THandleValue memory) override {
    ::CoTaskMemFree(reinterpret_cast<void*>(memory));
  }
  std::unique_ptr<TProgressWindow> CreateProgressWindow(const std::u16string& title,
                                                        uint32_t showAfterMilliseconds) override {
    return MakeProgressWindow(title, showAfterMilliseconds);
  }

  std::unique_ptr<TShellLinkObject> CreateShellLink(TShellLinkFailure& failure) override {
    auto link = std::make_unique<TWin32ShellLink>();
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr,
                                  CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER, IID_IUnknown,
                                  link->Object.Out()))) {
      failure = TShellLinkFailure::slCreateInstance;
      return nullptr;
    }
    if (FAILED(link->Object->QueryInterface(IID_IPersistFile, link->Persist.Out()))) {
      failure = TShellLinkFailure::slNoPersistFile;
      return nullptr;
    }
    if (FAILED(link->Object->QueryInterface(IID_IShellLinkW, link->Link.Out()))) {
      failure = TShellLinkFailure::slNoShellLink;
      return nullptr;
    }
    failure = TShellLinkFailure::slNone;
    return link;
  }

  uint32_t GetACP() override { return ::GetACP(); }
  bool IsDBCSLeadByteEx(uint32_t codePage, uint8_t byte) override {
    return ::IsDBCSLeadByteEx(codePage, byte) != FALSE;
  }
  std::u16string MultiByteToWideChar(uint32_t codePage, const std::string& text) override {
    // The system treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    // The first call only measures and the second fills. The length is passed explicitly, so no
    // NUL is counted and embedded ones survive. With flags at 0, invalid bytes do not make the
    // call fail.
    int n =
        ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    // A failed measurement gives an empty string, which the caller cannot tell from empty input by
    // the result alone.
    std::u16string out(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
    if (n > 0)
      ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), W(out.data()),
                            n);
    return out;
  }
  std::string WideCharToMultiByte(uint32_t codePage, const std::u16string& text) override {
    if (text.empty()) return {};
    // Measures, then fills, as above. The result counts bytes, not characters: U+00E9 takes two in
    // UTF-8 and one in code page 1252. The closing nulls select the system's default replacement
    // character and ask for no report of its use.
    int n = ::WideCharToMultiByte(codePage, 0, W(text), static_cast<int>(text.size()), nullptr, 0,
                                  nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
      ::WideCharToMultiByte(codePage, 0, W(text), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
  }
  void GetLocalTime(TSystemTime& time) override {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    // The values are matched by position, so the order must follow TSystemTime, with the day of
    // the week before the day of the month.
    time = {st.wYear, st.wMonth,  st.wDayOfWeek, st.wDay,
            st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
  }
  bool QueryPerformanceCounter(int64_t& counter) override {
    LARGE_INTEGER li{};
    BOOL ok = ::QueryPerformanceCounter(&li);
    counter = li.QuadPart;
    return ok != FALSE;
  }
  // The count wraps to 0 after about 49.7 days. Unsigned subtraction of two readings still gives
  // the right span across one wrap.
  uint32_t GetTickCount() override { return ::GetTickCount(); }

  std::u16string SHGetFolderPathW(int csidl) override {
    char16_t path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, W(path)))) return {};
    return path;
  }
  std::u16string GetSystemDirectoryW() override {
    char16_t path[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(W(path), MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::u16string(path, n) : std::u16string();
  }
  bool CreateDirectoryWithSecurityW(const std::u16string& path,
                                    const std::u16string& sddl) override {
    TSddlAttributes security(sddl);
    return security && ::CreateDirectoryW(W(path), security.Get()) != FALSE;
  }
  bool GetNamedSecurityInfoW(const std::u16string& path, TObjectSecurity& security) override {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error = ::GetNamedSecurityInfoW(
        W(path), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        nullptr, &dacl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
      ::SetLastError(error);
      return false;
    }
    security = TObjectSecurity{};
    security.Owner = SidText(owner);
    security.bHasDacl = dacl != nullptr;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!::GetAce(dacl, i, &ace)) continue;
      const ACE_HEADER& header = *static_cast<const ACE_HEADER*>(ace);
      TAccessEntry entry;
      entry.Type = header.AceType;
      // The allowed and denied entries share one layout; others name no SID here.
      if (header.AceType == ACCESS_ALLOWED_ACE_TYPE || header.AceType == ACCESS_DENIED_ACE_TYPE) {
        const ACCESS_ALLOWED_ACE& allowed = *static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        entry.Mask = allowed.Mask;
        entry.Sid = SidText(const_cast<DWORD*>(&allowed.SidStart));
      }
      security.Dacl.push_back(entry);
    }
    ::LocalFree(descriptor);
    return true;
  }
  bool GetFileInformationByHandle(THandleValue file, TFileInformation& info) override {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(H(file), &data)) return false;
    info = {data.dwFileAttributes, data.nNumberOfLinks};
    return true;
  }
  bool FlushFileBuffers(THandleValue file) override { return ::FlushFileBuffers(H(file)) != FALSE; }
  bool CreateHardLinkW(const std::u16string& link, const std::u16string& existing) override {
    return ::CreateHardLinkW(W(link), W(existing), nullptr) != FALSE;
  }
  bool RtlGenRandom(void* buffer, uint32_t size) override {
    return ::SystemFunction036(buffer, size) != FALSE;
  }
  uint64_t GetSystemTimeAsFileTime() override {
    FILETIME time{};
    ::GetSystemTimeAsFileTime(&time);
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  }
  std::u16string GetFullPathNameW(const std::u16string& path) override {
    return PathCall([&](DWORD size, wchar_t* buffer) {
      return ::GetFullPathNameW(W(path), size, buffer, nullptr);
    });
  }
  std::u16string GetLongPathNameW(const std::u16string& path) override {
    return PathCall(
        [&](DWORD size, wchar_t* buffer) { return ::GetLongPathNameW(W(path), buffer, size); });
  }
  std::u16string GetCurrentDirectoryW() override {
    return PathCall(
        [](DWORD size, wchar_t* buffer) { return ::GetCurrentDirectoryW(size, buffer); });
  }
  bool SetCurrentDirectoryW(const std::u16string& path) override {
    return ::SetCurrentDirectoryW(W(path)) != FALSE;
  }

 private:
  // A call that gives the length it needs when the buffer is too short.
  template <class TCall>
  static std::u16string PathCall(TCall call) {
    std::u16string result(MAX_PATH, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      const DWORD n =
          call(static_cast<DWORD>(result.size()), reinterpret_cast<wchar_t*>(result.data()));
      if (n == 0) return {};
      if (n < result.size()) {
        result.resize(n);
        return result;
      }
      result.assign(n, u'\0');
    }
    return {};
  }
  static std::u16string SidText(PSID sid) {
    LPWSTR text = nullptr;
    if (sid == nullptr || !::ConvertSidToStringSidW(sid, &text)) return {};
    std::u16string result(reinterpret_cast<const char16_t*>(text));
    ::LocalFree(text);
    return result;
  }
};

}  // namespace

// The one instance is built on the first call and lives until the program ends, so the pointer
// wWinMain passes to SetPlatform stays valid throughout RunProgram.
TPlatform& Win32Platform() {
  static TWin32Platform platform;
  return platform;
}

}  // namespace velmor
