// The platform of the queue checker: it opens and reads the one queue file it
// was made for, and converts text in the ANSI code page. Both go through the
// system's platform where there is one (Windows); elsewhere it reads the file
// itself and converts in a fixed code page. When told to look at files, it
// also asks the system for their attributes. Every other operation is
// refused with an error, so the checker cannot touch anything but its queue.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/platform.h"

namespace velmor::checker {

// The code pages the checker converts without a system: 1252 and UTF-8.
bool IsSupportedCodePage(uint32_t codePage);

// RunChecker makes one object for one queue, installs it with SetPlatform and removes it before
// the object goes. The operations that reading and converting need are overridden one by one; the
// rest end in Refuse. An operation newly added to TPlatform belongs with the refused ones unless
// the explanation needs it and it changes nothing on the machine.
class TQueueFilePlatform : public TPlatform {
 public:
  // codePage 0: the system's; system: null where there is none; bLookAtFiles:
  // GetFileAttributesW goes to the system.
  TQueueFilePlatform(std::u16string queuePath, uint32_t codePage, TPlatform* system = nullptr,
                     bool bLookAtFiles = false);

  // RunChecker opens the queue for reading, as an existing file, before it explains anything, and
  // reports a handle that tests false as an unreadable queue with exit code 3.
  THandleValue CreateFileW(const std::u16string& path, uint32_t access, uint32_t share,
                           uint32_t disposition, uint32_t flags) override;
  // The queue's size has to be asked for here: GetFileSizeEx is refused, so a reader changed over
  // to it would end in Refuse.
  uint32_t GetFileSize(THandleValue file) override;
  // The queue can only be read from front to back, as SetFilePointerEx is refused.
  bool ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) override;
  bool CloseHandle(THandleValue handle) override;
  // Where the updater looks for its default queue: without a system, on the
  // user's machine, in words.
  uint32_t GetTempPathW(uint32_t size, char16_t* buffer) override;
  uint32_t GetLastError() override;
  // Gives no text for any error code, with or without a system, so a message built from it must
  // make sense with the number alone.
  std::u16string FormatMessageW(uint32_t) override { return {}; }
  uint32_t GetACP() override;
  // CheckFiles asks for a line's staged file and its destination here and takes
  // InvalidFileAttributes to mean that nothing is there.
  uint32_t GetFileAttributesW(const std::u16string& path) override;
  bool IsDBCSLeadByteEx(uint32_t codePage, uint8_t byte) override;
  // ExplainQueue hands over the whole queue in one call with CpAcp, before it is cut into lines,
  // so line ends and field ends are looked for in the converted text and not in the bytes.
  std::u16string MultiByteToWideChar(uint32_t codePage, const std::string& text) override;
  std::string WideCharToMultiByte(uint32_t codePage, const std::u16string& text) override;

  // Refused.
  bool GetFileSizeEx(THandleValue, int64_t&) override { Refuse("GetFileSizeEx"); }
  bool SetFilePointerEx(THandleValue, int64_t, uint32_t) override { Refuse("SetFilePointerEx"); }
  bool WriteFile(THandleValue, const void*, uint32_t, uint32_t&) override { Refuse("WriteFile"); }
  // No directory is listed, which is why the explanation of the sweep gives a search pattern and
  // not the files it would find.
  THandleValue FindFirstFileW(const std::u16string&, TFindData&) override {
    Refuse("FindFirstFileW");
  }
  bool FindNextFileW(THandleValue, TFindData&) override { Refuse("FindNextFileW"); }
  bool FindClose(THandleValue) override { Refuse("FindClose"); }
  bool MoveFileExW(const std::u16string&, const std::u16string&, uint32_t) override {
    Refuse("MoveFileExW");
  }
  bool MoveFileW(const std::u16string&, const std::u16string&) override { Refuse("MoveFileW"); }
  bool CopyFileW(const std::u16string&, const std::u16string&, bool) override {
    Refuse("CopyFileW");
  }
  bool DeleteFileW(const std::u16string&) override { Refuse("DeleteFileW"); }
  bool RemoveDirectoryW(const std::u16string&) override { Refuse("RemoveDirectoryW"); }
  bool CreateDirectoryW(const std::u16string&) override { Refuse("CreateDirectoryW"); }
  bool SetFileAttributesW(const std::u16string&, uint32_t) override {
    Refuse("SetFileAttributesW");
  }
  THandleValue CreateToolhelp32Snapshot(uint32_t, uint32_t) override {
    Refuse("CreateToolhelp32Snapshot");
  }
  bool Process32FirstW(THandleValue, TProcessEntry&) override { Refuse("Process32FirstW"); }
  bool Process32NextW(THandleValue, TProcessEntry&) override { Refuse("Process32NextW"); }
  THandleValue OpenProcess(uint32_t, bool, uint32_t) override { Refuse("OpenProcess"); }
  bool TerminateProcess(THandleValue, uint32_t) override { Refuse("TerminateProcess"); }
  std::u16string QueryFullProcessImageNameW(THandleValue) override {
    Refuse("QueryFullProcessImageNameW");
  }
  bool Thread32First(THandleValue, TThreadEntry&) override { Refuse("Thread32First"); }
  bool Thread32Next(THandleValue, TThreadEntry&) override { Refuse("Thread32Next"); }
  THandleValue OpenThread(uint32_t, bool, uint32_t) override { Refuse("OpenThread"); }
  uint32_t SuspendThread(THandleValue) override { Refuse("SuspendThread"); }
  uint32_t ResumeThread(THandleValue) override { Refuse("ResumeThread"); }
  uint32_t WinExec(const std::string&, uint32_t) override { Refuse("WinExec"); }
  // The checker's own command line says nothing about the updater's: those arguments reach the
  // explanation through TRunContext, from --args.
  std::u16string GetCommandLineW() override { Refuse("GetCommandLineW"); }
  std::u16string GetModuleFileNameW() override { Refuse("GetModuleFileNameW"); }
  uint32_t GetCurrentProcessId() override { Refuse("GetCurrentProcessId"); }
  THandleValue GetCurrentThread() override { Refuse("GetCurrentThread"); }
  int GetThreadPriority(THandleValue) override { Refuse("GetThreadPriority"); }
  bool SetThreadPriority(THandleValue, int) override { Refuse("SetThreadPriority"); }
  void Sleep(uint32_t) override { Refuse("Sleep"); }
  bool PeekMessageW(TMsg&, std::uintptr_t, uint32_t, uint32_t, uint32_t) override {
    Refuse("PeekMessageW");
  }
  bool TranslateMessage(const TMsg&) override { Refuse("TranslateMessage"); }
  std::intptr_t DispatchMessageW(const TMsg&) override { Refuse("DispatchMessageW"); }
  int MessageBoxW(std::uintptr_t, const std::u16string&, const std::u16string&, uint32_t) override {
    Refuse("MessageBoxW");
  }
  THandleValue GetCurrentProcess() override { Refuse("GetCurrentProcess"); }
  bool OpenProcessToken(THandleValue, uint32_t, THandleValue&) override {
    Refuse("OpenProcessToken");
  }
  bool GetTokenInformation(THandleValue, int, TTokenElevation&) override {
    Refuse("GetTokenInformation");
  }
  bool DuplicateTokenEx(THandleValue, uint32_t, int, int, THandleValue&) override {
    Refuse("DuplicateTokenEx");
  }
  std::uintptr_t GetShellWindow() override { Refuse("GetShellWindow"); }
  uint32_t GetWindowThreadProcessId(std::uintptr_t, uint32_t&) override {
    Refuse("GetWindowThreadProcessId");
  }
  bool CreateProcessWithTokenW(THandleValue, uint32_t, const std::u16string&, uint32_t,
                               const TStartupInfo&, TProcessInformation&) override {
    Refuse("CreateProcessWithTokenW");
  }
  THandleValue CreateMutexW(bool, const std::u16string&) override { Refuse("CreateMutexW"); }
  THandleValue OpenMutexW(uint32_t, bool, const std::u16string&) override { Refuse("OpenMutexW"); }
  THandleValue CreateMutexExW(const std::u16string&, uint32_t, const std::u16string&) override {
    Refuse("CreateMutexExW");
  }
  uint32_t MsgWaitForMultipleObjects(THandleValue, uint32_t) override {
    Refuse("MsgWaitForMultipleObjects");
  }
  bool ReleaseMutex(THandleValue) override { Refuse("ReleaseMutex"); }
  uint32_t RegSetKeyValueW(TRegistryRoot, const std::u16string&, const std::u16string&,
                           const std::u16string&) override {
    Refuse("RegSetKeyValueW");
  }
  uint32_t RegDeleteKeyValueW(TRegistryRoot, const std::u16string&,
                              const std::u16string&) override {
    Refuse("RegDeleteKeyValueW");
  }
  bool SetDefaultDllDirectories(uint32_t) override { Refuse("SetDefaultDllDirectories"); }
  std::unique_ptr<TProgressWindow> CreateProgressWindow(const std::u16string&, uint32_t) override {
    Refuse("CreateProgressWindow");
  }
  int32_t OleInitialize() override { Refuse("OleInitialize"); }
  void OleUninitialize() override { Refuse("OleUninitialize"); }
  int32_t SHGetSpecialFolderLocation(int, THandleValue&) override {
    Refuse("SHGetSpecialFolderLocation");
  }
  bool SHGetPathFromIDListW(THandleValue, char16_t*) override { Refuse("SHGetPathFromIDListW"); }
  void CoTaskMemFree(THandleValue) override { Refuse("CoTaskMemFree"); }
  std::unique_ptr<TShellLinkObject> CreateShellLink(TShellLinkFailure&) override {
    Refuse("CreateShellLink");
  }
  // The explanation needs no clock: the name of a dated copy is given as a pattern, with <yymmdd>
  // in place of a date.
  void GetLocalTime(TSystemTime&) override { Refuse("GetLocalTime"); }
  bool QueryPerformanceCounter(int64_t&) override { Refuse("QueryPerformanceCounter"); }
  uint32_t GetTickCount() override { Refuse("GetTickCount"); }
  // The desktop of whoever runs the checker need not be that of the updater's user, so the
  // explanation writes <user's desktop> in its place.
  std::u16string SHGetFolderPathW(int) override { Refuse("SHGetFolderPathW"); }
  std::u16string GetSystemDirectoryW() override { Refuse("GetSystemDirectoryW"); }
  bool CreateDirectoryWithSecurityW(const std::u16string&, const std::u16string&) override {
    Refuse("CreateDirectoryWithSecurityW");
  }
  bool GetNamedSecurityInfoW(const std::u16string&, TObjectSecurity&) override {
    Refuse("GetNamedSecurityInfoW");
  }
  bool GetFileInformationByHandle(THandleValue, TFileInformation&) override {
    Refuse("GetFileInformationByHandle");
  }
  bool FlushFileBuffers(THandleValue) override { Refuse("FlushFileBuffers"); }
  bool RtlGenRandom(void*, uint32_t) override { Refuse("RtlGenRandom"); }
  uint64_t GetSystemTimeAsFileTime() override { Refuse("GetSystemTimeAsFileTime"); }
  // Paths are explained as the queue writes them; a relative one isn't resolved against the
  // checker's own directory.
  std::u16string GetFullPathNameW(const std::u16string&) override { Refuse("GetFullPathNameW"); }
  std::u16string GetLongPathNameW(const std::u16string&) override { Refuse("GetLongPathNameW"); }
  // The updater's working directory comes from --workdir or is reported as unknown, and is not
  // taken from the directory the checker runs in.
  std::u16string GetCurrentDirectoryW() override { Refuse("GetCurrentDirectoryW"); }
  bool SetCurrentDirectoryW(const std::u16string&) override { Refuse("SetCurrentDirectoryW"); }
  bool CreateHardLinkW(const std::u16string&, const std::u16string&) override {
    Refuse("CreateHardLinkW");
  }

 private:
  // The noreturn attribute is what lets the refused overrides with a result go without a return
  // statement. If this function could come back, they would run off their end, which is undefined
  // behaviour.
  [[noreturn]] static void Refuse(const char* operation);

  // Whether text goes through the system's own conversion.
  bool UsesSystemCodePage(uint32_t codePage) const;

  // Fixed when the object is made: another queue needs another object.
  std::u16string QueuePath;
  // 0 needs a system to ask; RunChecker passes 1252 in its place when there is none.
  uint32_t CodePage;
  // Not owned and possibly null. When set, it must outlive this object.
  TPlatform* System;
  // RunChecker lets this be true only together with a system, since it refuses --check-files
  // without one.
  bool bLooksAtFiles;
  // There is room for one handle, so the queue must be closed before it is opened again;
  // InvalidHandleValue is the state before the first opening.
  THandleValue OpenHandle = InvalidHandleValue;
  std::string Content;  // the queue's bytes while it is open, read without a system
  // Kept per object, starting at 0, as an error met without a system has no thread error value of
  // Windows behind it.
  uint32_t LastError = 0;
};

}  // namespace velmor::checker
