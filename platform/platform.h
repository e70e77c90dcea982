// The Windows operations the program performs, as one interface. Each method
// mirrors the Win32 call of the same name: same arguments, same results, so a
// test can state exactly which operations a routine makes and in which order.
// The real implementation lives in platform/win32; tests install a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmor {

// An opaque handle as the system gives it. Ownership is taken by the RAII
// types of platform/handles.h, never by hand.
using THandleValue = std::intptr_t;
constexpr THandleValue InvalidHandleValue = -1;  // files, searches, snapshots
constexpr THandleValue NullHandleValue = 0;      // processes, item ID lists

// SDK values, under names that do not collide with the SDK's macros.
constexpr uint32_t MaxPath = 260;
constexpr uint32_t GenericRead = 0x80000000u;
constexpr uint32_t GenericWrite = 0x40000000u;
constexpr uint32_t FileShareRead = 0x1;
constexpr uint32_t FileShareWrite = 0x2;
constexpr uint32_t FileShareDelete = 0x4;
constexpr uint32_t CreateNew = 1;
constexpr uint32_t CreateAlways = 2;
constexpr uint32_t OpenExisting = 3;
constexpr uint32_t OpenAlways = 4;
constexpr uint32_t FileAttributeReadonly = 0x1;
constexpr uint32_t FileAttributeHidden = 0x2;
constexpr uint32_t FileAttributeSystem = 0x4;
constexpr uint32_t FileAttributeDirectory = 0x10;
constexpr uint32_t FileAttributeArchive = 0x20;
constexpr uint32_t FileAttributeNormal = 0x80;
constexpr uint32_t FileAttributeReparsePoint = 0x400;
constexpr uint32_t InvalidFileAttributes = 0xFFFFFFFFu;
constexpr uint32_t FileFlagOpenReparsePoint = 0x00200000u;
constexpr uint32_t FileFlagWriteThrough = 0x80000000u;
constexpr uint32_t MovefileReplaceExisting = 0x1;
constexpr uint32_t FileBegin = 0;
constexpr uint32_t FileCurrent = 1;
constexpr uint32_t FileEnd = 2;

constexpr uint32_t ErrorSuccess = 0;
constexpr uint32_t ErrorInvalidFunction = 1;
constexpr uint32_t ErrorFileNotFound = 2;
constexpr uint32_t ErrorPathNotFound = 3;
constexpr uint32_t ErrorAccessDenied = 5;
constexpr uint32_t ErrorInvalidHandle = 6;
constexpr uint32_t ErrorBadFormat = 11;
constexpr uint32_t ErrorNotSameDevice = 17;
constexpr uint32_t ErrorNoMoreFiles = 18;
constexpr uint32_t ErrorWriteProtect = 19;
constexpr uint32_t ErrorSharingViolation = 32;
constexpr uint32_t ErrorLockViolation = 33;
constexpr uint32_t ErrorFileExists = 80;
constexpr uint32_t ErrorDiskFull = 112;
constexpr uint32_t ErrorInvalidName = 123;
constexpr uint32_t ErrorDirNotEmpty = 145;
constexpr uint32_t ErrorAlreadyExists = 183;
constexpr uint32_t ErrorFilenameExcedRange = 206;

constexpr uint32_t Th32csSnapprocess = 0x2;
constexpr uint32_t Th32csSnapthread = 0x4;
constexpr uint32_t ThreadSuspendResume = 0x2;
constexpr uint32_t SuspendFailed = 0xFFFFFFFFu;
constexpr uint32_t ProcessTerminate = 0x1;
constexpr uint32_t SwHide = 0;
constexpr uint32_t SwShownormal = 1;
constexpr int ThreadPriorityLowest = -2;
constexpr int ThreadPriorityNormal = 0;
constexpr uint32_t PmRemove = 0x1;

constexpr uint32_t MbOk = 0x0;
constexpr uint32_t MbIconError = 0x10;
constexpr uint32_t MbIconInformation = 0x40;
constexpr uint32_t MbTaskModal = 0x2000;

constexpr uint32_t Synchronize = 0x00100000u;
constexpr uint32_t MutexModifyState = 0x0001u;
constexpr uint32_t WaitObject0 = 0;
constexpr uint32_t WaitAbandoned = 0x80;
constexpr uint32_t WaitTimeout = 258;
constexpr uint32_t Infinite = 0xFFFFFFFFu;

// The registry trees the program writes in: the user's, and the machine's,
// which only an administrator may change.
enum TRegistryRoot { rrCurrentUser, rrLocalMachine };

// Tokens, for starting a program at the signed-in user's level.
constexpr uint32_t ErrorElevationRequired = 740;
constexpr uint32_t ProcessQueryLimitedInformation = 0x1000;
constexpr uint32_t TokenAssignPrimary = 0x1;
constexpr uint32_t TokenDuplicate = 0x2;
constexpr uint32_t TokenQuery = 0x8;
constexpr uint32_t TokenAdjustDefault = 0x80;
constexpr uint32_t TokenAdjustSessionId = 0x100;
constexpr int TokenElevation = 20;  // TOKEN_INFORMATION_CLASS
constexpr int SecurityImpersonation = 2;
constexpr int TokenPrimary = 1;
constexpr uint32_t StartfUseshowwindow = 0x1;
constexpr uint32_t LoadLibrarySearchSystem32 = 0x800;

constexpr uint32_t CpAcp = 0;
constexpr uint32_t CpUtf8 = 65001;

constexpr int CsidlDesktopDirectory = 0x10;
constexpr int CsidlCommonDesktopDirectory = 0x19;
constexpr int CsidlLocalAppData = 0x1C;
constexpr int CsidlCommonAppData = 0x23;
constexpr uint32_t StgmRead = 0x0;
constexpr uint32_t SlgpUncPriority = 0x2;

// WIN32_FIND_DATAW, the parts the program reads.
struct TFindData {
  uint32_t FileAttributes = 0;
  uint64_t FileSize = 0;
  char16_t FileName[MaxPath] = {};
};

// PROCESSENTRY32W, the parts the program reads. The real implementation sets
// dwSize to the size of the system's own record (556 bytes on 32-bit).
struct TProcessEntry {
  uint32_t ProcessId = 0;
  char16_t ExeFile[MaxPath] = {};
};

// THREADENTRY32, the fields the program reads.
struct TThreadEntry {
  uint32_t ThreadId = 0;
  uint32_t OwnerProcessId = 0;
};

// MSG.
struct TMsg {
  std::uintptr_t Hwnd = 0;
  uint32_t Message = 0;
  std::uintptr_t WParam = 0;
  std::intptr_t LParam = 0;
  uint32_t Time = 0;
  int32_t PtX = 0;
  int32_t PtY = 0;
};

// SYSTEMTIME.
struct TSystemTime {
  uint16_t Year = 0, Month = 0, DayOfWeek = 0, Day = 0;
  uint16_t Hour = 0, Minute = 0, Second = 0, Milliseconds = 0;
};

// TOKEN_ELEVATION.
struct TTokenElevation {
  uint32_t TokenIsElevated = 0;
};

// STARTUPINFOW, the parts the program sets; the rest is zero.
struct TStartupInfo {
  uint32_t Flags = 0;
  uint16_t ShowWindow = 0;
};

// PROCESS_INFORMATION.
struct TProcessInformation {
  THandleValue Process = NullHandleValue;
  THandleValue Thread = NullHandleValue;
  uint32_t ProcessId = 0;
  uint32_t ThreadId = 0;
};

// One ShellLink object with its IShellLinkW and IPersistFile interfaces; the
// object and both interfaces are released when this is destroyed. Results are
// HRESULTs; buffer sizes are in UTF-16 units and include the NUL.
class TShellLinkObject {
 public:
  virtual ~TShellLinkObject() = default;
  // IPersistFile
  virtual int32_t Load(const std::u16string& path, uint32_t mode) = 0;
  virtual int32_t Save(const std::u16string& path, bool remember) = 0;
  // IShellLinkW getters
  virtual int32_t GetPath(char16_t* buffer, int size, uint32_t flags) = 0;
  virtual int32_t GetWorkingDirectory(char16_t* buffer, int size) = 0;
  virtual int32_t GetIconLocation(char16_t* buffer, int size, int32_t& index) = 0;
  virtual int32_t GetArguments(char16_t* buffer, int size) = 0;
  virtual int32_t GetDescription(char16_t* buffer, int size) = 0;
  virtual int32_t GetShowCmd(int32_t& show) = 0;
  virtual int32_t GetHotkey(uint16_t& hotkey) = 0;
  // IShellLinkW setters
  virtual int32_t SetPath(const char16_t* path) = 0;
  virtual int32_t SetWorkingDirectory(const char16_t* dir) = 0;
  virtual int32_t SetIconLocation(const char16_t* path, int32_t index) = 0;
  virtual int32_t SetArguments(const char16_t* args) = 0;
  virtual int32_t SetDescription(const char16_t* description) = 0;
  virtual int32_t SetShowCmd(int32_t show) = 0;
  virtual int32_t SetHotkey(uint16_t hotkey) = 0;
};

// BY_HANDLE_FILE_INFORMATION, the parts the program reads.
struct TFileInformation {
  uint32_t FileAttributes = 0;
  uint32_t NumberOfLinks = 0;
};

// One entry of a DACL: ACCESS_ALLOWED_ACE_TYPE (0) or ACCESS_DENIED_ACE_TYPE
// (1), its access mask and the SID it names in string form ("S-1-5-18").
struct TAccessEntry {
  uint8_t Type = 0;
  uint32_t Mask = 0;
  std::u16string Sid;
};

// An object's owner and DACL, as GetNamedSecurityInfoW gives them.
struct TObjectSecurity {
  std::u16string Owner;   // SID string
  bool bHasDacl = false;  // no DACL grants everyone everything
  std::vector<TAccessEntry> Dacl;
};

// The run's progress window, made by CreateProgressWindow: a small
// top-level window on a thread of its own that never takes the focus and
// cannot be cancelled (closing it only hides it). It shows itself only once
// its delay has passed and it is still open, so a quick run shows nothing.
// Destroying this closes the window and ends its thread.
constexpr uint32_t ProgressRange = 10000;  // the bar's positions, 0 to full
class TProgressWindow {
 public:
  virtual ~TProgressWindow() = default;
  // What the run does now, in plain words, and how far it is (0 to
  // ProgressRange). Cheap: the window takes it up at its next redraw.
  virtual void Update(const std::u16string& step, uint32_t position) = 0;
};

// Which step of making a ShellLink object failed, for the error text.
enum class TShellLinkFailure { slNone, slCreateInstance, slNoPersistFile, slNoShellLink };

class TPlatform {
 public:
  virtual ~TPlatform() = default;

  // Files.
  virtual THandleValue CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                                   uint32_t disposition, uint32_t flags) = 0;
  virtual uint32_t GetFileSize(THandleValue file) = 0;  // low 32 bits
  virtual bool GetFileSizeEx(THandleValue file, int64_t& size) = 0;
  virtual bool SetFilePointerEx(THandleValue file, int64_t distance, uint32_t method) = 0;
  virtual bool ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) = 0;
  virtual bool WriteFile(THandleValue file, const void* buffer, uint32_t count,
                         uint32_t& written) = 0;
  virtual bool CloseHandle(THandleValue handle) = 0;
  virtual THandleValue FindFirstFileW(const std::u16string& pattern, TFindData& data) = 0;
  virtual bool FindNextFileW(THandleValue find, TFindData& data) = 0;
  virtual bool FindClose(THandleValue find) = 0;
  virtual bool MoveFileExW(const std::u16string& from, const std::u16string& to,
                           uint32_t flags) = 0;
  virtual bool MoveFileW(const std::u16string& from, const std::u16string& to) = 0;
  virtual bool CopyFileW(const std::u16string& from, const std::u16string& to,
                         bool bFailIfExists) = 0;
  virtual bool DeleteFileW(const std::u16string& path) = 0;
  virtual bool RemoveDirectoryW(const std::u16string& path) = 0;
  virtual bool CreateDirectoryW(const std::u16string& path) = 0;
  virtual uint32_t GetFileAttributesW(const std::u16string& path) = 0;
  virtual bool SetFileAttributesW(const std::u16string& path, uint32_t attributes) = 0;
  virtual uint32_t GetTempPathW(uint32_t size, char16_t* buffer) = 0;
  virtual uint32_t GetLastError() = 0;
  // FormatMessageW's text of a Windows error, from the system, in the
  // user's language, on one line; empty when the system has none.
  virtual std::u16string FormatMessageW(uint32_t error) = 0;

  // Processes and threads.
  virtual THandleValue CreateToolhelp32Snapshot(uint32_t flags, uint32_t processId) = 0;
  virtual bool Process32FirstW(THandleValue snapshot, TProcessEntry& entry) = 0;
  virtual bool Process32NextW(THandleValue snapshot, TProcessEntry& entry) = 0;
  virtual THandleValue OpenProcess(uint32_t access, bool bInherit, uint32_t processId) = 0;
  virtual bool TerminateProcess(THandleValue process, uint32_t exitCode) = 0;
  // QueryFullProcessImageNameW (Win32 form) of a process opened with
  // ProcessQueryLimitedInformation: the path of its image file; empty on
  // failure.
  virtual std::u16string QueryFullProcessImageNameW(THandleValue process) = 0;
  // The threads of a snapshot made with Th32csSnapthread; a thread opened by
  // its id; SuspendThread and ResumeThread give the suspend count the thread
  // had before, or SuspendFailed.
  virtual bool Thread32First(THandleValue snapshot, TThreadEntry& entry) = 0;
  virtual bool Thread32Next(THandleValue snapshot, TThreadEntry& entry) = 0;
  virtual THandleValue OpenThread(uint32_t access, bool bInherit, uint32_t threadId) = 0;
  virtual uint32_t SuspendThread(THandleValue thread) = 0;
  virtual uint32_t ResumeThread(THandleValue thread) = 0;
  virtual uint32_t WinExec(const std::string& commandLine, uint32_t show) = 0;
  virtual std::u16string GetCommandLineW() = 0;
  virtual std::u16string GetModuleFileNameW() = 0;
  virtual uint32_t GetCurrentProcessId() = 0;
  virtual THandleValue GetCurrentThread() = 0;
  virtual int GetThreadPriority(THandleValue thread) = 0;
  virtual bool SetThreadPriority(THandleValue thread, int priority) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
  virtual bool PeekMessageW(TMsg& msg, std::uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax,
                            uint32_t remove) = 0;
  virtual bool TranslateMessage(const TMsg& msg) = 0;
  virtual std::intptr_t DispatchMessageW(const TMsg& msg) = 0;

  // Tokens: the shell's, to start a program at the signed-in user's level.
  // GetCurrentProcess is the pseudo handle; GetTokenInformation here takes
  // TokenElevation into a TTokenElevation; DuplicateTokenEx passes no
  // security attributes; CreateProcessWithTokenW passes no application name,
  // environment or current directory.
  virtual THandleValue GetCurrentProcess() = 0;
  virtual bool OpenProcessToken(THandleValue process, uint32_t access, THandleValue& token) = 0;
  virtual bool GetTokenInformation(THandleValue token, int informationClass,
                                   TTokenElevation& information) = 0;
  virtual bool DuplicateTokenEx(THandleValue token, uint32_t access, int impersonationLevel,
                                int tokenType, THandleValue& newToken) = 0;
  virtual std::uintptr_t GetShellWindow() = 0;
  virtual uint32_t GetWindowThreadProcessId(std::uintptr_t window, uint32_t& processId) = 0;
  virtual bool CreateProcessWithTokenW(THandleValue token, uint32_t logonFlags,
                                       const std::u16string& commandLine, uint32_t creationFlags,
                                       const TStartupInfo& startup,
                                       TProcessInformation& information) = 0;

  // Named objects: a mutex that marks something for other processes while
  // its handle is open. Null when it cannot be made or opened.
  virtual THandleValue CreateMutexW(bool bInitialOwner, const std::u16string& name) = 0;
  virtual THandleValue OpenMutexW(uint32_t access, bool bInherit, const std::u16string& name) = 0;
  // CreateMutexExW, not owned: made with the security descriptor in SDDL
  // text, or opened with access when it exists (ERROR_ALREADY_EXISTS); null
  // with ERROR_ACCESS_DENIED when its DACL grants this process less.
  virtual THandleValue CreateMutexExW(const std::u16string& name, uint32_t access,
                                      const std::u16string& sddl) = 0;
  // A wait for one object that also ends, with WaitObject0 + 1, when a
  // message arrives for this thread (QS_ALLINPUT). A mutex it gives
  // (WaitObject0, or WaitAbandoned when its owner ended without releasing it)
  // is owned by this thread until ReleaseMutex; closing its handle does not
  // release it.
  virtual uint32_t MsgWaitForMultipleObjects(THandleValue handle, uint32_t milliseconds) = 0;
  virtual bool ReleaseMutex(THandleValue mutex) = 0;

  // Registry values, each set (as REG_SZ, the key made when missing) or
  // removed in one call, in the 64-bit view; the Windows error, ErrorSuccess
  // when done.
  virtual uint32_t RegSetKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                                   const std::u16string& valueName, const std::u16string& text) = 0;
  virtual uint32_t RegDeleteKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                                      const std::u16string& valueName) = 0;
  // Where LoadLibrary looks for DLLs named without a path; false where the
  // system lacks the call.
  virtual bool SetDefaultDllDirectories(uint32_t flags) = 0;

  // User interface.
  virtual int MessageBoxW(std::uintptr_t owner, const std::u16string& text,
                          const std::u16string& caption, uint32_t type) = 0;

  // The progress window: shown showAfterMilliseconds after this call if
  // it still exists then. Null when it cannot be made; the run goes on.
  virtual std::unique_ptr<TProgressWindow> CreateProgressWindow(const std::u16string& title,
                                                                uint32_t showAfterMilliseconds) = 0;

  // Shell and COM.
  virtual int32_t OleInitialize() = 0;
  virtual void OleUninitialize() = 0;
  virtual int32_t SHGetSpecialFolderLocation(int csidl, THandleValue& idList) = 0;
  virtual bool SHGetPathFromIDListW(THandleValue idList, char16_t* buffer /* MaxPath */) = 0;
  virtual void CoTaskMemFree(THandleValue memory) = 0;
  // CoCreateInstance(CLSID_ShellLink, IID_IUnknown), then QueryInterface for
  // IPersistFile and IShellLinkW. Null when a step fails; failure says which.
  virtual std::unique_ptr<TShellLinkObject> CreateShellLink(TShellLinkFailure& failure) = 0;

  // Text and time.
  virtual uint32_t GetACP() = 0;
  // Whether byte begins a double-byte character in codePage (CpAcp: the
  // ANSI code page); always false in a single-byte code page.
  virtual bool IsDBCSLeadByteEx(uint32_t codePage, uint8_t byte) = 0;
  virtual std::u16string MultiByteToWideChar(uint32_t codePage, const std::string& text) = 0;
  virtual std::string WideCharToMultiByte(uint32_t codePage, const std::u16string& text) = 0;
  virtual void GetLocalTime(TSystemTime& time) = 0;
  virtual bool QueryPerformanceCounter(int64_t& counter) = 0;
  virtual uint32_t GetTickCount() = 0;

  // The run's own state and the files it creates: where a planted link,
  // a second name of another file or another user's rights could redirect
  // them.
  // SHGetFolderPathW(csidl); empty when the folder is unknown.
  virtual std::u16string SHGetFolderPathW(int csidl) = 0;
  // GetSystemDirectoryW.
  virtual std::u16string GetSystemDirectoryW() = 0;
  // CreateDirectoryW with the security descriptor that sddl describes
  // (ConvertStringSecurityDescriptorToSecurityDescriptorW).
  virtual bool CreateDirectoryWithSecurityW(const std::u16string& path,
                                            const std::u16string& sddl) = 0;
  // GetNamedSecurityInfoW(SE_FILE_OBJECT, owner and DACL); false with the
  // error in GetLastError.
  virtual bool GetNamedSecurityInfoW(const std::u16string& path, TObjectSecurity& security) = 0;
  virtual bool GetFileInformationByHandle(THandleValue file, TFileInformation& info) = 0;
  virtual bool FlushFileBuffers(THandleValue file) = 0;
  // RtlGenRandom (SystemFunction036 of advapi32, a known DLL: no DLL of
  // the updater's folder can stand in for it), the system's generator.
  virtual bool RtlGenRandom(void* buffer, uint32_t size) = 0;
  // GetSystemTimeAsFileTime, as one number of 100 ns since 1601.
  virtual uint64_t GetSystemTimeAsFileTime() = 0;
  // GetFullPathNameW: the path made absolute, "." and ".." resolved; empty
  // on failure.
  virtual std::u16string GetFullPathNameW(const std::u16string& path) = 0;
  // GetLongPathNameW: every short (8.3) component of an existing path in
  // its long form; empty on failure (a path that does not exist).
  virtual std::u16string GetLongPathNameW(const std::u16string& path) = 0;
  // The process's current directory, where relative names resolve: empty
  // on failure; SetCurrentDirectoryW false on failure.
  virtual std::u16string GetCurrentDirectoryW() = 0;
  virtual bool SetCurrentDirectoryW(const std::u16string& path) = 0;

  // Hard links.
  // CreateHardLinkW(link, existing): a second name of the same file, which
  // shares its data and attributes; a file system without hard links (FAT,
  // exFAT) refuses it with ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED.
  virtual bool CreateHardLinkW(const std::u16string& link, const std::u16string& existing) = 0;
};

// The process-wide implementation: set once at start-up, replaced by tests.
TPlatform& Platform();
void SetPlatform(TPlatform* platform);

}  // namespace velmor
