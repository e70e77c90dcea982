// An in-memory Windows for native tests: a file system with Windows semantics
// (case-blind names, attributes, sharing, wildcard search in the system's
// order, running images that cannot be written), a process table, shortcut
// records, message boxes, and a log of every operation called.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmor::fake {

struct TFakeShortcut {
  std::u16string Path, WorkingDirectory, IconLocation, Arguments, Description;
  int32_t IconIndex = 0;
  int32_t ShowCmd = 1;
  uint16_t Hotkey = 0;
};

struct TFakeProcess {
  uint32_t Id = 0;
  std::u16string ExeFile;    // image name as the snapshot reports it
  std::u16string ImagePath;  // the image file it holds; may be empty
  bool bTerminable = true;   // false: OpenProcess is denied
  uint64_t ImageFileId = 0;  // the file it maps, which keeps its identity when renamed
  bool bElevated = false;    // its token's elevation
  // Of its one thread (id ThreadIdOf): above 0 it runs no code, as a process
  // whose creator was cut off inside CreateProcess before starting it.
  uint32_t SuspendCount = 0;
};

// A program CreateProcessWithTokenW started.
struct TFakeTokenStart {
  std::u16string CommandLine;
  TStartupInfo Startup;
  uint32_t TokenOf = 0;  // the process whose token it got
  bool bElevated = false;
};

// The id of a fake process's one thread.
constexpr uint32_t ThreadIdOf(uint32_t processId) { return processId + 100000; }

struct TFakeMessageBox {
  std::u16string Text, Caption;
  uint32_t Type = 0;
};

// What a progress window was told, each with the tick count of the call.
struct TFakeProgressUpdate {
  uint32_t Tick = 0;
  std::u16string Step;
  uint32_t Position = 0;
};
struct TFakeProgressWindow {
  std::u16string Title;
  uint32_t ShowAfter = 0;
  uint32_t CreatedAt = 0;
  std::optional<uint32_t> ClosedAt;  // none: still open
  std::vector<TFakeProgressUpdate> Updates;
  // As the real one: shown once its delay has passed while it is open.
  bool WasShown() const { return ClosedAt && *ClosedAt - CreatedAt >= ShowAfter; }
};

class TFakePlatform : public TPlatform {
 public:
  TFakePlatform();
  ~TFakePlatform() override;

  // --- Set-up and inspection for tests -----------------------------------
  // Creates a file (and the directories on its way).
  void AddFile(const std::u16string& path, const std::string& content = {},
               uint32_t attributes = FileAttributeArchive);
  void AddDirectory(const std::u16string& path, uint32_t attributes = FileAttributeDirectory);
  void AddShortcut(const std::u16string& path, const TFakeShortcut& shortcut);
  bool Exists(const std::u16string& path) const;
  bool IsDirectory(const std::u16string& path) const;
  std::string Content(const std::u16string& path) const;  // empty when missing
  uint32_t Attributes(const std::u16string& path) const;  // InvalidFileAttributes
  std::optional<TFakeShortcut> Shortcut(const std::u16string& path) const;
  // A symbolic link to target, as a user can make one: opening it opens the
  // target unless FILE_FLAG_OPEN_REPARSE_POINT is given.
  void AddSymbolicLink(const std::u16string& path, const std::u16string& target);
  // The number of names the file has (a second hard link of another file).
  void SetLinkCount(const std::u16string& path, uint32_t links);
  void SetSecurity(const std::u16string& path, const TObjectSecurity& security);
  std::optional<TObjectSecurity> Security(const std::u16string& path) const;
  // The names of the entries of a directory, in the system's order.
  std::vector<std::u16string> List(const std::u16string& directory) const;
  // Holds the file open as another program would; returns the handle. A
  // holder of processId lets go when that process is terminated.
  THandleValue HoldOpen(const std::u16string& path, uint32_t access, uint32_t share,
                        uint32_t processId = 0);
  void CloseHeld(THandleValue handle);
  // Handles the program has open now (files, searches, snapshots, processes,
  // threads, tokens, mutexes).
  std::size_t OpenHandles() const;
  // The program's process ends where it is (a test cut it off by throwing
  // from OnCall): the system closes every handle it still had open, as for
  // any process that ends ("Terminating a process", Microsoft Learn: all
  // kernel objects of the process are closed). Other programs' holds stay.
  void EndProcess();

  uint32_t StartProcess(const std::u16string& imagePath, bool bTerminable = true);
  void AddProcess(const TFakeProcess& process);
  bool IsRunning(uint32_t processId) const;
  std::vector<TFakeProcess> Processes;

  std::vector<std::string> Calls;  // the operation log, in UTF-8
  // Where Calls is not kept and OnCall and FailCall look at no more than a
  // call's name, the busiest calls give only their name ("CreateFileW"),
  // their arguments never put into words.
  bool bCallNamesOnly = false;
  std::vector<std::string> CallsNamed(const std::vector<std::string>& names) const;
  std::vector<TFakeMessageBox> MessageBoxes;
  std::vector<std::string> WinExecLines;  // command lines in the code page
  // Every progress window made, in order.
  std::vector<TFakeProgressWindow> ProgressWindows;
  bool bProgressWindowAvailable = true;
  std::vector<TMsg> PendingMessages;
  std::vector<TMsg> DispatchedMessages;

  // Hooks that let a test play the other programs of a scenario.
  std::function<void(uint32_t milliseconds)> OnSleep;
  std::function<uint32_t(const std::string& commandLine, uint32_t show)> OnWinExec;
  // Called with every operation as it is logged, before it acts: a test may
  // throw from it to cut the program off there, as a kill would, or to play
  // an error (out of memory, ...) at that call. Never at "ShellLink.Release"
  // or "ReleaseMutex", which a destructor logs; "ProgressWindow.Close",
  // logged by one too, does not come here.
  std::function<void(const std::string& call)> OnCall;

  std::u16string CommandLine;
  std::u16string ModuleFileName = u"C:\\Program Files\\Velmor\\VelmorUpdater.exe";
  std::u16string TempPath = u"C:\\Users\\test\\AppData\\Local\\Temp\\";
  std::u16string UserDesktop = u"C:\\Users\\test\\Desktop";
  std::u16string CommonDesktop = u"C:\\Users\\Public\\Desktop";
  uint32_t CurrentProcessId = 4242;
  // 1252; or 932 or 936 with a few characters; the lead bytes of 932, 936,
  // 949 and 950 are all known.
  uint32_t AnsiCodePage = 1252;
  TSystemTime LocalTime{2024, 3, 5, 15, 12, 0, 0, 0};
  int64_t PerformanceCounter = 123456789;
  bool bHasPerformanceCounter = true;
  uint32_t TickCount = 1000;
  uint32_t TickStep = 1;  // milliseconds each GetTickCount takes
  int ThreadPriority = ThreadPriorityNormal;
  int OleInitializeCount = 0;
  bool bShellLinkAvailable = true;
  // Named objects that other processes hold open.
  std::vector<std::u16string> NamedObjectsElsewhere;
  // Mutexes (of NamedObjectsElsewhere) that another process owns: a wait
  // for one ends at a pending message, or times out (one without a bound
  // throws std::logic_error: it would never end). OnMutexWait comes first
  // at every wait, so that a test can end the owner there: by erasing the
  // name (it released the mutex), or by moving it to MutexesAbandoned (it
  // ended without), whose next wait gives WaitAbandoned.
  std::vector<std::u16string> MutexesOwnedElsewhere;
  std::vector<std::u16string> MutexesAbandoned;
  std::function<void(const std::u16string& name)> OnMutexWait;
  // The mutexes this program owns now, by name.
  std::vector<std::u16string> MutexesOwned;
  // The DACLs (SDDL text) of the mutexes of NamedObjectsElsewhere whose
  // makers gave them one; the others grant this program everything. A
  // handle to an existing mutex is given only with access its DACL grants
  // this program's token, else ERROR_ACCESS_DENIED (CreateMutexW asks
  // MUTEX_ALL_ACCESS): "CreateMutexW function", "Synchronization Object
  // Security and Access Rights", Microsoft docs. An elevated program's
  // default DACL grants only Administrators and SYSTEM, so a program that is
  // not elevated gets nothing of its mutexes ("How User Account Control
  // works", Microsoft docs).
  std::map<std::u16string, std::u16string> MutexSecurityElsewhere;
  // Named objects of another kind (an event, a semaphore...) that other
  // processes hold: a mutex of the name can be neither made nor opened,
  // ERROR_INVALID_HANDLE ("CreateMutexW function", Microsoft docs).
  std::vector<std::u16string> OtherKindsOfObjectElsewhere;
  static constexpr char16_t ElevatedDefaultDacl[] = u"D:(A;;GA;;;BA)(A;;GA;;;SY)";
  // Registry values by "HKCU\\<key>\\<value>" or "HKLM\\...", A to Z folded
  // in the key; the machine's tree only for a program with the rights.
  std::map<std::u16string, std::u16string> Registry;
  bool bMayWriteMachineRegistry = false;
  uint32_t DefaultDllDirectories = 0;  // 0: never set
  // The state folders and the token. The system directory's owner is
  // TrustedInstaller, and a file without a descriptor of its own is owned
  // by the user, who may do everything with it: what the user's own
  // programs create.
  std::u16string CommonAppData = u"C:\\ProgramData";
  std::u16string LocalAppData = u"C:\\Users\\test\\AppData\\Local";
  std::u16string SystemDirectory = u"C:\\Windows\\system32";
  std::u16string UserSid = u"S-1-5-21-1111-2222-3333-1001";
  uint64_t SystemTime = 133540000000000000ull;  // March 2024
  uint32_t RandomCounter = 0;                   // what RtlGenRandom gives next
  bool bFlushFails = false;
  std::u16string CurrentDirectory = u"C:\\Work";
  // Short (8.3) names and the long ones they stand for, whole paths,
  // as GetLongPathNameW expands them.
  std::map<std::u16string, std::u16string> ShortNames;

  // Tokens and the shell. This process's token is elevated or not; the
  // shell window belongs to one of Processes.
  bool bElevated = false;
  std::uintptr_t ShellWindow = 0;  // 0: no shell window
  uint32_t ShellProcessId = 0;
  // Images whose manifest asks for administrator rights.
  std::vector<std::u16string> RequiresAdministrator;
  std::vector<TFakeTokenStart> TokenStarts;

  // --- TPlatform ----------------------------------------------------------
  THandleValue CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                           uint32_t disposition, uint32_t flags) override;
  uint32_t GetFileSize(THandleValue file) override;
  bool GetFileSizeEx(THandleValue file, int64_t& size) override;
  bool SetFilePointerEx(THandleValue file, int64_t distance, uint32_t method) override;
  bool ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) override;
  bool WriteFile(THandleValue file, const void* buffer, uint32_t count, uint32_t& written) override;
  bool CloseHandle(THandleValue handle) override;
  THandleValue FindFirstFileW(const std::u16string& pattern, TFindData& data) override;
  bool FindNextFileW(THandleValue find, TFindData& data) override;
  bool FindClose(THandleValue find) override;
  bool MoveFileExW(const std::u16string& from, const std::u16string& to, uint32_t flags) override;
  bool MoveFileW(const std::u16string& from, const std::u16string& to) override;
  bool CopyFileW(const std::u16string& from, const std::u16string& to, bool bFailIfExists) override;
  bool DeleteFileW(const std::u16string& path) override;
  bool RemoveDirectoryW(const std::u16string& path) override;
  bool CreateDirectoryW(const std::u16string& path) override;
  uint32_t GetFileAttributesW(const std::u16string& path) override;
  bool SetFileAttributesW(const std::u16string& path, uint32_t attributes) override;
  uint32_t GetTempPathW(uint32_t size, char16_t* buffer) override;
  uint32_t GetLastError() override;
  std::u16string FormatMessageW(uint32_t error) override;

  THandleValue CreateToolhelp32Snapshot(uint32_t flags, uint32_t processId) override;
  bool Process32FirstW(THandleValue snapshot, TProcessEntry& entry) override;
  bool Process32NextW(THandleValue snapshot, TProcessEntry& entry) override;
  THandleValue OpenProcess(uint32_t access, bool bInherit, uint32_t processId) override;
  bool TerminateProcess(THandleValue process, uint32_t exitCode) override;
  std::u16string QueryFullProcessImageNameW(THandleValue process) override;
  bool Thread32First(THandleValue snapshot, TThreadEntry& entry) override;
  bool Thread32Next(THandleValue snapshot, TThreadEntry& entry) override;
  THandleValue OpenThread(uint32_t access, bool bInherit, uint32_t threadId) override;
  uint32_t SuspendThread(THandleValue thread) override;
  uint32_t ResumeThread(THandleValue thread) override;
  uint32_t WinExec(const std::string& commandLine, uint32_t show) override;
  std::u16string GetCommandLineW() override;
  std::u16string GetModuleFileNameW() override;
  uint32_t GetCurrentProcessId() override;
  THandleValue GetCurrentThread() override;
  THandleValue GetCurrentProcess() override;
  bool OpenProcessToken(THandleValue process, uint32_t access, THandleValue& token) override;
  bool GetTokenInformation(THandleValue token, int informationClass,
                           TTokenElevation& information) override;
  bool DuplicateTokenEx(THandleValue token, uint32_t access, int impersonationLevel, int tokenType,
                        THandleValue& newToken) override;
  std::uintptr_t GetShellWindow() override;
  uint32_t GetWindowThreadProcessId(std::uintptr_t window, uint32_t& processId) override;
  bool CreateProcessWithTokenW(THandleValue token, uint32_t logonFlags,
                               const std::u16string& commandLine, uint32_t creationFlags,
                               const TStartupInfo& startup,
                               TProcessInformation& information) override;
  int GetThreadPriority(THandleValue thread) override;
  bool SetThreadPriority(THandleValue thread, int priority) override;
  void Sleep(uint32_t milliseconds) override;
  bool PeekMessageW(TMsg& msg, std::uintptr_t hwnd, uint32_t filterMin, uint32_t filterMax,
                    uint32_t remove) override;
  bool TranslateMessage(const TMsg& msg) override;
  std::intptr_t DispatchMessageW(const TMsg& msg) override;

  int MessageBoxW(std::uintptr_t owner, const std::u16string& text, const std::u16string& caption,
                  uint32_t type) override;

  THandleValue CreateMutexW(bool bInitialOwner, const std::u16string& name) override;
  THandleValue OpenMutexW(uint32_t access, bool bInherit, const std::u16string& name) override;
  THandleValue CreateMutexExW(const std::u16string& name, uint32_t access,
                              const std::u16string& sddl) override;
  uint32_t MsgWaitForMultipleObjects(THandleValue handle, uint32_t milliseconds) override;
  bool ReleaseMutex(THandleValue mutex) override;
  uint32_t RegSetKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                           const std::u16string& valueName, const std::u16string& text) override;
  uint32_t RegDeleteKeyValueW(TRegistryRoot root, const std::u16string& subKey,
                              const std::u16string& valueName) override;
  bool SetDefaultDllDirectories(uint32_t flags) override;

  std::unique_ptr<TProgressWindow> CreateProgressWindow(const std::u16string& title,
                                                        uint32_t showAfterMilliseconds) override;

  int32_t OleInitialize() override;
  void OleUninitialize() override;
  int32_t SHGetSpecialFolderLocation(int csidl, THandleValue& idList) override;
  bool SHGetPathFromIDListW(THandleValue idList, char16_t* buffer) override;
  void CoTaskMemFree(THandleValue memory) override;
  std::unique_ptr<TShellLinkObject> CreateShellLink(TShellLinkFailure& failure) override;

  uint32_t GetACP() override;
  bool IsDBCSLeadByteEx(uint32_t codePage, uint8_t byte) override;
  std::u16string MultiByteToWideChar(uint32_t codePage, const std::string& text) override;
  std::string WideCharToMultiByte(uint32_t codePage, const std::u16string& text) override;
  void GetLocalTime(TSystemTime& time) override;
  bool QueryPerformanceCounter(int64_t& counter) override;
  uint32_t GetTickCount() override;

  std::u16string SHGetFolderPathW(int csidl) override;
  std::u16string GetSystemDirectoryW() override;
  bool CreateDirectoryWithSecurityW(const std::u16string& path,
                                    const std::u16string& sddl) override;
  bool GetNamedSecurityInfoW(const std::u16string& path, TObjectSecurity& security) override;
  bool GetFileInformationByHandle(THandleValue file, TFileInformation& info) override;
  bool FlushFileBuffers(THandleValue file) override;
  bool RtlGenRandom(void* buffer, uint32_t size) override;
  uint64_t GetSystemTimeAsFileTime() override;
  std::u16string GetFullPathNameW(const std::u16string& path) override;
  std::u16string GetCurrentDirectoryW() override;
  bool SetCurrentDirectoryW(const std::u16string& path) override;
  std::u16string GetLongPathNameW(const std::u16string& path) override;

  // Hard links as NTFS makes them: one file under several names, whose
  // data and attributes every name shares; the file goes with its last name.
  bool CreateHardLinkW(const std::u16string& link, const std::u16string& existing) override;
  // Drives ("D") whose file system has no hard links (FAT, exFAT):
  // CreateHardLinkW refuses with ERROR_INVALID_FUNCTION there.
  std::vector<std::u16string> DrivesWithoutLinks;

  // --- For the fleet simulation (tests/fleet) -----------------------------
  // Asked with every operation as it is logged, after OnCall: an error code
  // makes the calls that can fail (file creation, reads and writes, moves,
  // copies, deletions, attributes, directories, shortcut saves) fail with
  // it, as the system would, and so do OpenProcess, the token calls and
  // GetWindowThreadProcessId; 0 lets the call act.
  std::function<uint32_t(const std::string& call)> FailCall;
  // Of a WriteFile that FailCall fails, at most this many bytes are written
  // first, as a power cut or a device failing in the middle of a write
  // leaves them.
  uint32_t TornWriteBytes = 0;
  // false: only the last operation is kept (Calls stays empty), for runs of
  // millions of operations.
  bool bKeepCalls = true;
  // Every path the file system holds, files and directories, as created.
  std::vector<std::u16string> AllPaths() const;
  // Closes the files other programs hold open, as a reboot does.
  void CloseAllHeld();
  // Whether the path is deleted and waits only for its last handle to close.
  bool IsDeletePending(const std::u16string& path) const;

  // Used by the fake's ShellLink object.
  void Log(std::string call);
  bool LoadShortcut(const std::u16string& path, TFakeShortcut& out);
  bool SaveShortcut(const std::u16string& path, const TFakeShortcut& shortcut);

 private:
  struct TEntry {
    std::u16string Path;  // as created, for names in searches
    bool bDirectory = false;
    uint32_t Attributes = FileAttributeArchive;
    std::string Content;
    std::optional<TFakeShortcut> Link;
    uint64_t Id = 0;  // a file's identity: kept by moves, new for copies
    // Deleted while open with delete sharing: the name stays taken, and
    // refuses every use, until the last handle closes.
    bool bDeletePending = false;
    std::u16string LinkTarget;  // a symbolic link's
    uint32_t Links = 1;
    std::optional<TObjectSecurity> Security;
  };
  struct TOpen {
    enum TKind { okFile, okFind, okSnapshot, okProcess, okHeld, okMutex, okToken, okThread };
    TKind Kind = okFile;
    std::u16string Key;
    uint64_t EntryId = 0;         // the file it holds; follows the file when renamed
    mutable std::u16string Seen;  // the file's key when last found: looked at first
    uint32_t Access = 0, Share = 0;
    uint64_t Position = 0;
    std::vector<TFindData> Found;  // a search's results, read at its start
    std::vector<TFakeProcess> Snapshot;
    std::size_t Next = 0;
    uint32_t ProcessId = 0;  // a process's, a thread's, a token's or a hold's process
    bool bElevated = false;  // a token's
    bool bPrimary = false;   // a token's: a primary one made by DuplicateTokenEx
  };

  static std::u16string Key(const std::u16string& path);
  static std::u16string ParentKey(const std::u16string& key);
  bool ParentExists(const std::u16string& path) const;
  TEntry* Find(const std::u16string& path);
  TEntry* FindKey(const std::u16string& key);
  const TEntry* Find(const std::u16string& path) const;
  bool IsRunningImage(const std::u16string& key) const;
  // Whether an open handle holds the file now at key, whose entry's id is
  // idAtKey (0: none there).
  bool Holds(const TOpen& open, const std::u16string& key, uint64_t idAtKey) const;
  uint64_t IdAt(const std::u16string& key) const;  // 0 where nothing is
  TEntry& NewEntry(const std::u16string& key);
  // CreateDirectoryW's checks and its new entry; nullptr when it fails.
  TEntry* NewDirectory(const std::u16string& path);
  TEntry* ByHandle(const TOpen& open);  // the file a handle holds, wherever it is now
  // Whether opening with access/share is compatible with every open handle.
  bool SharingAllows(const std::u16string& key, uint32_t access, uint32_t share) const;
  bool DeleteAllowed(const std::u16string& key) const;  // no open handle denies delete
  bool IsHeld(uint64_t entryId) const;
  TFakeProcess* ThreadOwner(THandleValue thread);
  static std::u16string RegistryKey(TRegistryRoot root, const std::u16string& subKey,
                                    const std::u16string& valueName);
  // Whether a mutex of that name is open here or elsewhere.
  bool MutexExists(const std::u16string& name) const;
  bool IsOtherKindOfObject(const std::u16string& name) const;
  // Whether this program may have access to the mutex of that name.
  bool MutexGrants(const std::u16string& name, uint32_t access) const;
  THandleValue NewMutexHandle(const std::u16string& name);
  // Closes a handle; a file deleted while open goes with its last handle.
  void Close(std::map<THandleValue, TOpen>::iterator handle);
  bool Fail(uint32_t error);
  // Logs name(arguments()), or only the name where bCallNamesOnly allows.
  template <typename TArguments>
  void LogCall(std::string_view name, const TArguments& arguments);
  void Logged(const std::string& call);  // tells OnCall and FailCall
  // Whether FailCall asked the operation just logged to fail (then failed).
  bool FailedAsAsked();
  // The token handle of that kind, or null with ERROR_INVALID_HANDLE set.
  const TOpen* Token(THandleValue token);
  THandleValue NewHandle(TOpen open);
  bool FillFind(TOpen& search, TFindData& data);
  void MoveTree(const std::u16string& fromKey, const std::u16string& to);
  // Hard links: what a name of the file changed, its other names share;
  // a name that goes leaves the others one name fewer.
  void ShareWithLinks(const TEntry& changed);
  void EraseName(const std::u16string& key);

  // The order of std::less, four units compared at a time: paths share long
  // prefixes, and every call looks some up.
  struct TKeyLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
  };
  std::map<std::u16string, TEntry, TKeyLess> Entries;
  std::map<THandleValue, TOpen> Handles;
  THandleValue NextHandle = 0x100;
  uint32_t NextProcessId = 1000;
  uint64_t NextEntryId = 1;
  uint32_t LastError = 0;
  uint32_t AskedError = 0;  // FailCall's answer for the operation just logged
  std::string LastCall;     // the operation just logged, when Calls is not kept
};

}  // namespace velmor::fake
