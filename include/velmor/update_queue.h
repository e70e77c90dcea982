// velmor/update_queue.h: stage an update for VelmorUpdater.exe from an
// application. Dependency-free C++17; on Windows it copies files, converts to
// the ANSI code page and starts the updater through the system.
//
//   velmor::queue::TUpdateQueue queue(L"C:\\App\\app.exe");
//   queue.Stage(L"C:\\Temp\\new\\app.exe", L"C:\\App\\app.exe");
//   queue.AddMainProgram();
//   queue.Write(queuePath);
//   queue.StartUpdater(L"C:\\App\\VelmorUpdater.exe", queuePath,
//                      velmor::queue::TFinishMode::fmRestart, L"--updated");
//   // ... and exit, so that the updater can replace the application.
//   // Giving up half way instead: queue.Abandon() removes what was staged.
//
// Every call checks its line against the rules of the queue format and
// throws TUpdateQueueError rather than write a line that would fail
// silently or end the update with an error on the user's machine.
#pragma once

// MSVC reports its language level in _MSVC_LANG unless /Zc:__cplusplus.
#if defined(_MSVC_LANG)
static_assert(_MSVC_LANG >= 201703L,
              "velmor/update_queue.h needs C++17 or later: compile with /std:c++17");
#else
static_assert(__cplusplus >= 201703L,
              "velmor/update_queue.h needs C++17 or later: compile with -std=c++17");
#endif

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "queue_line.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>
#ifdef _MSC_VER
#pragma comment(lib, "shell32.lib")
#endif
#else
// Off Windows (tests of the queue text) the C++ library does the files; on
// Windows the system does, which keeps the application small.
#include <filesystem>
#include <fstream>
#endif

namespace velmor::queue {

class TUpdateQueueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// The shapes of WideCharToMultiByte and MultiByteToWideChar, so that the
// conversion can be tried against each code page's rules without a system.
using TToBytes = int (*)(unsigned codePage, unsigned long flags, const wchar_t* text, int length,
                         char* bytes, int size, const char* defaultChar, int* usedDefault);
using TToText = int (*)(unsigned codePage, unsigned long flags, const char* bytes, int length,
                        wchar_t* text, int size);

// text in codePage, or nothing when the updater, which reads the queue back
// with MultiByteToWideChar, would see another text. No flags and no
// used-default pointer: UTF-8, GB18030 (54936), UTF-7, the ISO-2022 and the
// ISCII code pages refuse them, and the round trip finds a missing or
// best-fitted character in every code page.
inline std::optional<std::string> EncodeExactly(const std::wstring& text, unsigned codePage,
                                                TToBytes toBytes, TToText toText) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  const int size = toBytes(codePage, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (toBytes(codePage, 0, text.data(), length, bytes.data(), size, nullptr, nullptr) != size)
    return std::nullopt;
  const int back = toText(codePage, 0, bytes.data(), size, nullptr, 0);
  if (back <= 0) return std::nullopt;
  std::wstring decoded(static_cast<std::size_t>(back), L'\0');
  if (toText(codePage, 0, bytes.data(), size, decoded.data(), back) != back || decoded != text)
    return std::nullopt;
  return bytes;
}

// Messages are UTF-8; wchar_t holds UTF-16 on Windows, UTF-32 elsewhere.
inline std::string Utf8(const std::wstring& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<std::uint32_t>(text[i]);
    const bool bHigh = c >= 0xD800 && c < 0xDC00;
    if (bHigh && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<std::uint32_t>(text[++i]) - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      const int tail = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
      out += static_cast<char>((tail == 1 ? 0xC0u : tail == 2 ? 0xE0u : 0xF0u) | (c >> (6 * tail)));
      for (int k = tail - 1; k >= 0; --k)
        out += static_cast<char>(0x80u | ((c >> (6 * k)) & 0x3Fu));
    }
  }
  return out;
}

#ifndef _WIN32
// The name of path: its UTF-8 bytes, whatever the C++ library's locale.
inline std::filesystem::path FileName(const std::wstring& path) {
  return std::filesystem::path(Utf8(path));
}
#endif

}  // namespace detail

// What the updater does when the queue is done: start the application again,
// wait for the application's file, delete it and then start it (an external
// setup put it back), or start nothing.
enum class TFinishMode { fmRestart = 0, fmExternSetup = 1, fmNoRestart = 2 };

// The programs a queue line runs hidden and waits for. The updater starts an
// installer with the application's path as its argument, a self-extracting
// archive with "-d<application directory>".
enum class TInstallerKind {
  ikInstaller,      // run, then deleted
  ikInstallerKept,  // run, kept
  ikSfx,            // run even when its staged file could not be moved, kept
  ikSfxAfterMove,   // run only when its staged file was moved, kept
};

#ifdef _WIN32
// The updater that StartUpdater started: its process id, and a handle for
// waiting on its end. Closing the handle (with this object) leaves the
// updater running.
class TUpdaterProcess {
 public:
  TUpdaterProcess() = default;
  explicit TUpdaterProcess(HANDLE process) : Process(process) {}
  TUpdaterProcess(TUpdaterProcess&& other) noexcept
      : Process(std::exchange(other.Process, nullptr)) {}
  TUpdaterProcess& operator=(TUpdaterProcess&& other) noexcept {
    if (this != &other) {
      Close();
      Process = std::exchange(other.Process, nullptr);
    }
    return *this;
  }
  TUpdaterProcess(const TUpdaterProcess&) = delete;
  TUpdaterProcess& operator=(const TUpdaterProcess&) = delete;
  ~TUpdaterProcess() { Close(); }

  HANDLE Handle() const { return Process; }
  DWORD Id() const { return Process != nullptr ? ::GetProcessId(Process) : 0; }
  // True once the updater has ended, waiting at most milliseconds
  // (INFINITE: until it ends).
  bool Wait(DWORD milliseconds) const {
    return Process != nullptr && ::WaitForSingleObject(Process, milliseconds) == WAIT_OBJECT_0;
  }

 private:
  void Close() {
    if (Process != nullptr) ::CloseHandle(Process);
    Process = nullptr;
  }
  HANDLE Process = nullptr;
};
#endif

struct TMainProgramOptions {
  // Point the application's desktop shortcuts at the updater while it runs
  // (a user who starts the application meanwhile sees a short message), and
  // back at its end, after an error too (after a run that was cut off: by
  // the start that finishes it, see FinishCutOffUpdate).
  bool bKeepLinks = false;
  // Overrides the finish mode the updater was started with.
  bool bSetsFinishMode = false;
  TFinishMode FinishMode = TFinishMode::fmRestart;
};

class TUpdateQueue {
 public:
  static constexpr const wchar_t* StagedSuffix = L".uTMP";

  // mainProgramPath: the application's full path, the updater's first
  // argument. A "+" in it would start the relaunch arguments inside it.
  explicit TUpdateQueue(std::wstring mainProgramPath)
      : MainProgramPath(std::move(mainProgramPath)) {
    CheckPath(MainProgramPath, "the main program path");
    if (MainProgramPath.find(L'+') != std::wstring::npos)
      Fail(
          "the main program path holds a \"+\": the updater would take what follows it as the "
          "relaunch arguments");
  }

  // Copies newFile next to destination as "<destination>.uTMP", the staged
  // file a queue line puts in place. When the copy fails, nothing is left
  // under the staged name.
  void Stage(const std::wstring& newFile, const std::wstring& destination) {
    CheckPath(destination, "the destination");
    const std::wstring staged = destination + StagedSuffix;
    std::string error;
#ifdef _WIN32
    if (!::CopyFileW(newFile.c_str(), staged.c_str(), FALSE)) error = SystemError(::GetLastError());
#else
    std::error_code failure;
    std::filesystem::copy_file(detail::FileName(newFile), detail::FileName(staged),
                               std::filesystem::copy_options::overwrite_existing, failure);
    if (failure) error = failure.message();
#endif
    Forget(staged);
    if (!error.empty()) {
      const std::string left = RemoveFile(staged);
      Fail("cannot stage " + Quoted8(newFile) + " as " + Quoted8(staged) + ": " + error +
           (left.empty() ? "" : "; and what is under the staged name cannot be removed: " + left));
    }
    StagedFiles.push_back(staged);
  }

  // Removes every file that Stage put in place, for an application that
  // gives up the update; the queue's lines stay. Throws, naming them, when
  // some cannot be removed (they stay listed, for another try).
  void Abandon() {
    std::vector<std::wstring> left;
    std::string errors;
    for (const std::wstring& staged : StagedFiles) {
      const std::string error = RemoveFile(staged);
      if (error.empty()) continue;
      left.push_back(staged);
      errors += (errors.empty() ? "" : "; ") + Quoted8(staged) + ": " + error;
    }
    StagedFiles = left;
    if (!errors.empty()) Fail("cannot remove the staged files " + errors);
  }

  // main|0|mainexe...: the application's own new version, staged as
  // "<main>.uTMP", replaces it after every process of its name is killed.
  // The line always names the main program: the updater would put its staged
  // file in the main program's place whatever path it gave.
  void AddMainProgram(const TMainProgramOptions& options = {}) {
    RequireStaged(MainProgramPath, false);
    std::wstring line = MainProgramPath + L"|0|mainexe";
    if (options.bKeepLinks) line += L"|keeplink";
    if (options.bSetsFinishMode) line += L"|" + FinishWord(options.FinishMode);
    Lines.push_back(line);
  }

  // path: the staged file replaces path; nothing is killed.
  void AddReplacement(const std::wstring& path) {
    CheckPath(path, "the path");
    RequireStaged(path, false);
    Lines.push_back(path);
  }

  // path|2|...: the staged program replaces path, then runs hidden and is
  // waited for. Every kind but ikSfxAfterMove also runs a program already at
  // path when nothing is staged. A run cut off while the program runs, or
  // before its end is recorded, runs it again when the run is finished: at
  // least once, perhaps twice, so it must bear a second run. Its own effects
  // are not undone by all or nothing.
  void AddInstaller(const std::wstring& path, TInstallerKind kind = TInstallerKind::ikInstaller) {
    CheckProgram(path);
    RequireStaged(path, kind != TInstallerKind::ikSfxAfterMove);
    static const wchar_t* const Words[] = {L"setup", L"nodelete", L"rarsfx", L"rarsfxnodelete"};
    Lines.push_back(path + L"|2|" + Words[static_cast<int>(kind)]);
  }

  // path|2|nodeleteParam|parameters: runs "path" parameters, kept; only when
  // the staged file was moved. Cut off, it runs again as AddInstaller's do.
  void AddInstallerWithParameters(const std::wstring& path, const std::wstring& parameters) {
    CheckProgram(path);
    CheckText(parameters, "the installer's parameters");
    RequireStaged(path, false);
    Lines.push_back(path + L"|2|nodeleteParam|" + parameters);
  }

  // path|2|zip[|nodelete]: the staged archive replaces path and is extracted
  // into the updater's working directory (StartUpdater's, by default the
  // main program's directory); then deleted unless bKeep. An archive whose
  // extraction failed is always kept (all or nothing: staged again). An
  // extraction cut off before its end is recorded is made again when the
  // run is finished.
  void AddZipArchive(const std::wstring& path, bool bKeep = false) {
    CheckPath(path, "the archive's path");
    RequireStaged(path, false);
    Lines.push_back(path + (bKeep ? L"|2|zip|nodelete" : L"|2|zip"));
  }

  // path|3|killexe: kills the processes of path's file name until none is
  // left, then the staged file replaces path. path|5|onlykillexe with
  // bThenReplace false: kills only, and needs nothing staged.
  void AddKill(const std::wstring& path, bool bThenReplace = true) {
    CheckPath(path, "the program's path");
    if (bThenReplace) RequireStaged(path, false);
    Lines.push_back(path + (bThenReplace ? L"|3|killexe" : L"|5|onlykillexe"));
  }

  // path|4|deletefile.
  void AddDelete(const std::wstring& path) {
    CheckPath(path, "the path");
    Lines.push_back(path + L"|4|deletefile");
  }

  // path|1|name.lnk: the staged file replaces path, and a shortcut of that
  // file name on the user's desktop points at it (also at a file already at
  // path when nothing is staged).
  void AddShortcut(const std::wstring& path, const std::wstring& shortcutName) {
    CheckPath(path, "the path");
    CheckShortcutName(shortcutName);
    RequireStaged(path, true);
    Lines.push_back(path + L"|1|" + shortcutName);
  }

  // path|1|exerandom|name.lnk: the staged program replaces path, is copied
  // to a dated name beside it, and a desktop shortcut points at the copy.
  void AddDatedCopy(const std::wstring& path, const std::wstring& shortcutName) {
    CheckPath(path, "the path");
    CheckShortcutName(shortcutName);
    RequireStaged(path, false);
    Lines.push_back(path + L"|1|exerandom|" + shortcutName);
  }

  // path|6|report: the updater writes a report of the run to path (UTF-8,
  // CR LF, what each line did, and a result line "result: ok", "result:
  // failed ...", "result: error ..." or, in an all-or-nothing run,
  // "result: undone: ...", written and the report closed before the
  // relaunch; the grammar, the contract to parse, is "The result line" in
  // docs/queue-format.md), for the application to read when it is started
  // again. A report without a result line is of a run that was cut off (see
  // FinishCutOffUpdate). It refuses, and writes no report to, a path that
  // names the queue file, a staged file or a file the queue replaces.
  void SetReport(const std::wstring& path) {
    CheckPath(path, "the report path");
    if (HasExtension(path, L".utmp"))
      Fail("the report path " + Quoted8(path) +
           " names a staged file: the updater would refuse it");
    ReportPath = path;
  }

  // title|6|progress: when the run is still working a second after it
  // starts, the updater shows a small window with title (the application's
  // name), what it does now and a progress bar, until the run ends and
  // before the application starts again. Without it the run shows nothing.
  void ShowProgress(const std::wstring& title) {
    if (title.empty()) Fail("the progress window's title is empty");
    CheckText(title, "the progress window's title");
    ProgressTitle = title;
  }

  // *|6|allornothing: the run leaves the application wholly old or wholly
  // new. Until the run ends every file it replaces or deletes steps aside in
  // its own directory, and every file and directory it creates is noted;
  // the first failure (a move, an extraction, a delete, the sweep) or an
  // error puts all of them back, stages the staged files again, and the old
  // program is started as the finish mode says; the report's last line is
  // then "result: undone: line N failed (<error>)" ("result: undone in
  // part: ..." when some change did not go back: the next start puts it
  // back); a run that went through but could not remove an old file it kept
  // aside ends "result: failed 0 of M lines, K old file(s) left for the next
  // start", and the next start removes it. An installer or self-extractor is copied beside itself
  // before it starts, so that it is staged again even when it deletes itself; its own effects and a
  // killed process are not undone: put such lines after the file lines. Updaters older than this
  // line pass it over and run the queue as it stands.
  void SetAllOrNothing() { bAllOrNothing = true; }

  // The queue file's bytes: the ANSI code page, every line ended by CR LF.
  // The progress, report and all-or-nothing lines come last: the updater
  // looks for them before it starts.
  std::string Text() const {
    std::string text;
    for (const std::wstring& line : Lines) text += ToAnsi(line) + "\r\n";
    if (!ProgressTitle.empty()) text += ToAnsi(ProgressTitle + L"|6|progress") + "\r\n";
    if (!ReportPath.empty()) {
      CheckReportNamesNoFileOfTheQueue();
      text += ToAnsi(ReportPath + L"|6|report") + "\r\n";
    }
    if (bAllOrNothing) text += "*|6|allornothing\r\n";
    return text;
  }

  // Refuses a queue without lines: the updater would end at once and start
  // nothing, not even the application.
  void Write(const std::wstring& queuePath) const {
    CheckReportIsNotTheQueue(queuePath);
    if (Lines.empty())
      Fail("the queue has no lines: the updater would end at once and relaunch nothing");
    const std::string text = Text();
    std::string error;
#ifdef _WIN32
    HANDLE file = ::CreateFileW(queuePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        !::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr))
      error = SystemError(::GetLastError());
    else if (written != text.size())
      error = "only " + std::to_string(written) + " of " + std::to_string(text.size()) +
              " bytes written";
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
#else
    std::ofstream out(detail::FileName(queuePath), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) error = "the stream failed";
#endif
    if (!error.empty()) Fail("cannot write the queue file " + Quoted8(queuePath) + ": " + error);
  }

  // The updater's arguments: the main program path, the finish mode (or,
  // for a restart, "+" and the relaunch arguments), and the queue path,
  // always three, so that the third is the queue.
  // The updater rebuilds the relaunch arguments from its second argument,
  // which is quoted here: it keeps every character but a quote (its command
  // line has no escape), reads the finish mode from their last character,
  // and starts the relaunch in the ANSI code page. So they hold no quote, do
  // not end in 1 or 2, are in the code page, and only a restart takes them.
  // The queue path is a full path: the updater would resolve a relative
  // one, such as "0", in its own working directory.
  std::wstring UpdaterArguments(const std::wstring& queuePath, TFinishMode mode,
                                const std::wstring& relaunchArguments = L"") const {
    CheckPath(queuePath, "the queue path");
    CheckReportIsNotTheQueue(queuePath);
    if (!IsFullPath(queuePath))
      Fail("the queue path " + Quoted8(queuePath) +
           " is not a full path (C:\\... or \\\\server\\...): the updater would look for it in "
           "its own working directory");
    std::wstring second = std::to_wstring(static_cast<int>(mode));
    if (!relaunchArguments.empty()) {
      const std::string shown = Quoted8(relaunchArguments);
      if (mode != TFinishMode::fmRestart)
        Fail("relaunch arguments are used only with the finish mode restart");
      if (relaunchArguments.find(L'"') != std::wstring::npos)
        Fail("the relaunch arguments " + shown +
             " hold a quote: the updater's command line has no escape for one, so it would "
             "drop it");
      if (relaunchArguments.find(L'\0') != std::wstring::npos)
        Fail("the relaunch arguments hold a NUL, which ends a command line");
      if (relaunchArguments.back() == L'1' || relaunchArguments.back() == L'2')
        Fail("the relaunch arguments " + shown +
             " end in 1 or 2: the updater would take that for the finish mode and not restart");
      if (!Encode(relaunchArguments))
        Fail("the relaunch arguments " + shown +
             " hold a character that is not in the ANSI code page, in which the updater starts "
             "the relaunch");
      second = L"\"+" + relaunchArguments + L"\"";
    }
    return Quoted(MainProgramPath) + L" " + second + L" " + Quoted(queuePath);
  }

  // The directory the updater works in unless StartUpdater is told another:
  // the main program's, where a zip line's entries then land.
  std::wstring DefaultWorkingDirectory() const {
    return MainProgramPath.substr(0, MainProgramPath.find_last_of(L"\\:") + 1);
  }

#ifdef _WIN32
  // Starts the updater (VelmorUpdater.exe asks for administrator rights,
  // VelmorUpdater-user.exe does not), which waits for this application to
  // exit, and returns it, to log or wait for. Exit soon after.
  // workingDirectory, by default the main program's directory, is where zip
  // lines extract; Windows hands it to the elevated updater, but see the
  // docs for where it cannot.
  TUpdaterProcess StartUpdater(const std::wstring& updaterPath, const std::wstring& queuePath,
                               TFinishMode mode, const std::wstring& relaunchArguments = L"",
                               const std::wstring& workingDirectory = L"") const {
    CheckPath(updaterPath, "the updater's path");
    return Launch(updaterPath, UpdaterArguments(queuePath, mode, relaunchArguments),
                  workingDirectory.empty() ? DefaultWorkingDirectory() : workingDirectory);
  }

  // For the application's start. A run of this application's update that
  // was cut off (a logoff, a power cut, a kill) is finished by the next
  // start of the updater with its arguments, by a start without arguments
  // (the desktop shortcut it left pointing at the updater) or at the next
  // logon, for which it stays entered in a RunOnce key; a line whose staged
  // file is there again runs from its start, and an all-or-nothing run whose
  // remaining lines fail is undone whole. When one is left and no update
  // runs now, this starts the updater with that run's arguments to finish
  // it, and returns it: exit at once, as after StartUpdater. An empty result
  // (Id() 0): none is left, or a run is in progress and finishes by itself.
  TUpdaterProcess FinishCutOffUpdate(const std::wstring& updaterPath) const {
    CheckPath(updaterPath, "the updater's path");
    HANDLE running = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\VelmorUpdater.UpdateRun");
    const bool bRunning = running != nullptr || ::GetLastError() == ERROR_ACCESS_DENIED;
    if (running != nullptr) ::CloseHandle(running);
    if (bRunning) return TUpdaterProcess();
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      const std::wstring arguments = CutOffRunArguments(root);
      if (!arguments.empty()) return Launch(updaterPath, arguments, DefaultWorkingDirectory());
    }
    return TUpdaterProcess();
  }
#endif

 private:
  [[noreturn]] static void Fail(const std::string& message) {
    throw TUpdateQueueError("update queue: " + message);
  }

  static std::string Quoted8(const std::wstring& text) {
    std::string quoted(1, '"');
    quoted += detail::Utf8(text);
    return quoted += '"';
  }

#ifdef _WIN32
  TUpdaterProcess Launch(const std::wstring& updaterPath, const std::wstring& arguments,
                         const std::wstring& directory) const {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = updaterPath.c_str();
    info.lpParameters = arguments.c_str();
    info.lpDirectory = directory.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info))
      Fail("cannot start " + Quoted8(updaterPath) + " in " + Quoted8(directory) + ": " +
           SystemError(::GetLastError()));
    return TUpdaterProcess(info.hProcess);
  }

  // The arguments, each quoted, of a RunOnce entry in root that the updater
  // left for a run of this main program; empty when there is none. An entry
  // is "VelmorUpdater.<id>" = "<updater>" "<main program>" "<argument>"...
  std::wstring CutOffRunArguments(HKEY root) const {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                        KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
      return {};
    std::wstring found;
    wchar_t name[256];
    std::vector<wchar_t> data(32768);
    for (DWORD i = 0;; ++i) {
      DWORD nameSize = 256, type = 0, dataSize = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      const LSTATUS status = ::RegEnumValueW(key, i, name, &nameSize, nullptr, &type,
                                             reinterpret_cast<BYTE*>(data.data()), &dataSize);
      if (status == ERROR_NO_MORE_ITEMS) break;
      if (status != ERROR_SUCCESS || type != REG_SZ ||
          std::wstring(name, nameSize).rfind(L"VelmorUpdater.", 0) != 0)
        continue;
      const std::wstring commandLine(data.data(), dataSize / sizeof(wchar_t));
      int argc = 0;
      wchar_t** argv = ::CommandLineToArgvW(commandLine.c_str(), &argc);
      if (argv == nullptr) continue;
      if (argc >= 3 && ::lstrcmpiW(argv[1], MainProgramPath.c_str()) == 0)
        for (int a = 1; a < argc; ++a)
          found += (a > 1 ? L" \"" : L"\"") + std::wstring(argv[a]) + L"\"";
      ::LocalFree(argv);
      if (!found.empty()) break;
    }
    ::RegCloseKey(key);
    return found;
  }

  // "The system cannot find the file specified. (error 2)"
  static std::string SystemError(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text(buffer != nullptr ? buffer : L"", buffer != nullptr ? length : 0);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && text.back() <= L' ') text.pop_back();
    return detail::Utf8(text) + (text.empty() ? "" : " ") + "(error " + std::to_string(error) + ")";
  }
#endif

  // Empty when path is gone (or was never there), else why not.
  static std::string RemoveFile(const std::wstring& path) {
#ifdef _WIN32
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // a read-only copy
    if (::DeleteFileW(path.c_str())) return {};
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? std::string()
                                                                          : SystemError(error);
#else
    std::error_code error;
    std::filesystem::remove(detail::FileName(path), error);
    return error ? error.message() : std::string();
#endif
  }

  // Empty when path is a file, else what it is.
  static std::string FileState(const std::wstring& path) {
#ifdef _WIN32
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return SystemError(::GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return "a directory";
    return {};
#else
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::status(detail::FileName(path), error);
    if (!std::filesystem::exists(status)) return error ? error.message() : "no such file";
    if (std::filesystem::is_directory(status)) return "a directory";
    return {};
#endif
  }

  void Forget(const std::wstring& staged) {
    std::vector<std::wstring> others;
    for (const std::wstring& file : StagedFiles)
      if (file != staged) others.push_back(file);
    StagedFiles = others;
  }

  // A line that puts a staged file in place needs one; bOrInPlace: the line
  // also works on a file already at path.
  static void RequireStaged(const std::wstring& path, bool bOrInPlace) {
    const std::wstring staged = path + StagedSuffix;
    const std::string state = FileState(staged);
    if (state.empty() || (bOrInPlace && FileState(path).empty())) return;
    Fail("nothing is staged for " + Quoted8(path) + " (" + Quoted8(staged) + ": " + state +
         (bOrInPlace ? ", and no file is at the path either" : "") +
         "): the line would do nothing; Stage the file first");
  }

  static wchar_t Folded(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
  }

  static std::wstring Folded(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out) c = Folded(c);
    return out;
  }

  // The extension as the updater cuts it: from the last "." on, when no
  // "\" or ":" follows it.
  static bool HasExtension(const std::wstring& path, const wchar_t* extension) {
    const std::size_t dot = path.find_last_of(L".\\:");
    return dot != std::wstring::npos && path[dot] == L'.' && Folded(path.substr(dot)) == extension;
  }

  // A drive letter and "\", or a "\\" share.
  static bool IsFullPath(const std::wstring& path) {
    if (path.compare(0, 2, L"\\\\") == 0) return true;
    const bool bLetter = !path.empty() && ((path[0] >= L'A' && path[0] <= L'Z') ||
                                           (path[0] >= L'a' && path[0] <= L'z'));
    return bLetter && path.compare(1, 2, L":\\") == 0;
  }

  static std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

  static std::wstring FinishWord(TFinishMode mode) {
    return mode == TFinishMode::fmExternSetup ? L"externsetup"
           : mode == TFinishMode::fmNoRestart ? L"norestart"
                                              : L"restart";
  }

  // A field never holds a field separator, a line end or a NUL, which would
  // cut it short. The separator is looked for as the updater cuts the line,
  // in the ANSI bytes: the trail byte 7C of a double-byte character is none.
  static void CheckText(const std::wstring& text, const char* what) {
    bool bCut = SplitFields(ToAnsi(text), FieldDelimiter, IsAnsiLeadByte).size() != 1;
    for (wchar_t c : text) bCut = bCut || c == L'\r' || c == L'\n' || c == 0;
    if (bCut) Fail(std::string(what) + " holds a \"|\", a line end or a NUL: " + Quoted8(text));
  }

  static bool IsAnsiLeadByte(unsigned char byte) {
#ifdef _WIN32
    return ::IsDBCSLeadByteEx(CP_ACP, byte) != FALSE;
#else
    (void)byte;  // the page off Windows, 1252, has none
    return false;
#endif
  }

  // Paths are used exactly as written: no blanks at the ends, no quotes.
  static void CheckPath(const std::wstring& path, const char* what) {
    if (path.empty()) Fail(std::string(what) + " is empty");
    CheckText(path, what);
    if (path.front() <= L' ' || path.back() <= L' ')
      Fail(std::string(what) +
           " has blanks at an end, which the updater would keep: " + Quoted8(path));
    if (path.find(L'"') != std::wstring::npos)
      Fail(std::string(what) + " holds a quote: " + Quoted8(path));
  }

  static void CheckProgram(const std::wstring& path) {
    CheckPath(path, "the installer's path");
    if (!HasExtension(path, L".exe"))
      Fail(std::string(HasExtension(path, L".bat") || HasExtension(path, L".cmd")
                           ? "the installer's path does not end in .exe: the updater would not "
                             "wait for a command script, and would delete a plain installer's "
                             "before it runs: "
                           : "the installer's path does not end in .exe: the updater cannot "
                             "start it: ") +
           Quoted8(path));
  }

  // The updater refuses a shortcut name without the .lnk extension, and
  // ends the run with an error.
  static void CheckShortcutName(const std::wstring& name) {
    CheckText(name, "the shortcut name");
    if (!HasExtension(name, L".lnk"))
      Fail("the shortcut name does not end in .lnk: " + Quoted8(name));
  }

  // text in the ANSI code page, as the updater will read it back. Off
  // Windows the page is taken as 1252 and only its Latin-1 part is accepted.
  static std::optional<std::string> Encode(const std::wstring& text) {
#ifdef _WIN32
    return detail::EncodeExactly(
        text, ::GetACP(),
        [](unsigned codePage, unsigned long flags, const wchar_t* wide, int length, char* bytes,
           int size, const char* defaultChar, int* usedDefault) {
          return ::WideCharToMultiByte(codePage, flags, wide, length, bytes, size, defaultChar,
                                       usedDefault);
        },
        [](unsigned codePage, unsigned long flags, const char* bytes, int length, wchar_t* wide,
           int size) { return ::MultiByteToWideChar(codePage, flags, bytes, length, wide, size); });
#else
    std::string out;
    for (wchar_t c : text) {
      if (c > 0xFF || (c >= 0x80 && c < 0xA0)) return std::nullopt;
      out += static_cast<char>(c);
    }
    return out;
#endif
  }

  // The updater compares names as the system does, A to Z folded.
  static bool SameName(const std::wstring& a, std::size_t length, const std::wstring& b) {
    if (length != b.size()) return false;
    for (std::size_t i = 0; i < length; ++i)
      if (Folded(a[i]) != Folded(b[i])) return false;
    return true;
  }

  void CheckReportIsNotTheQueue(const std::wstring& queuePath) const {
    if (!ReportPath.empty() && SameName(queuePath, queuePath.size(), ReportPath))
      Fail("the report path " + Quoted8(ReportPath) +
           " names the queue file: the updater would refuse it");
  }

  // Every path a line replaces or deletes, and the main program, which the
  // run may replace or delete whatever the lines say.
  void CheckReportNamesNoFileOfTheQueue() const {
    bool bNamed = SameName(MainProgramPath, MainProgramPath.size(), ReportPath);
    for (const std::wstring& line : Lines) {
      const std::size_t found = line.find(L'|');
      const std::size_t bar = found == std::wstring::npos ? line.size() : found;
      bNamed = bNamed || (SameName(line, bar, ReportPath) &&
                          line.compare(bar, std::wstring::npos, L"|5|onlykillexe") != 0);
    }
    if (bNamed)
      Fail("the report path " + Quoted8(ReportPath) +
           " names a file the update replaces: the updater would refuse it");
  }

  // The updater reads the queue in the ANSI code page; a character that the
  // page lacks would arrive as another one.
  static std::string ToAnsi(const std::wstring& text) {
    std::optional<std::string> bytes = Encode(text);
    if (!bytes) Fail("a character is not in the ANSI code page: " + Quoted8(text));
    return *bytes;
  }

  std::wstring MainProgramPath;
  std::vector<std::wstring> Lines;
  std::vector<std::wstring> StagedFiles;
  std::wstring ReportPath;
  std::wstring ProgressTitle;
  bool bAllOrNothing = false;
};

}  // namespace velmor::queue
