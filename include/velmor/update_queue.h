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
//
// Every call checks its line against the rules of the queue format and
// throws TUpdateQueueError rather than write a line that would fail
// silently or end the update with an error on the user's machine.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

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

struct TMainProgramOptions {
  // Point the application's desktop shortcuts at the updater while it runs
  // (a user who starts the application meanwhile sees a short message), and
  // back when it is done. Only the first line of a queue may ask for it.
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
  // file a queue line puts in place.
  static void Stage(const std::wstring& newFile, const std::wstring& destination) {
    const std::wstring staged = destination + StagedSuffix;
#ifdef _WIN32
    if (!::CopyFileW(newFile.c_str(), staged.c_str(), FALSE))
      Fail("cannot stage " + Narrow(staged));
#else
    std::error_code error;
    std::filesystem::copy_file(newFile, staged, std::filesystem::copy_options::overwrite_existing,
                               error);
    if (error) Fail("cannot stage " + Narrow(staged));
#endif
  }

  // main|0|mainexe...: the application's own new version, staged as
  // "<main>.uTMP", replaces it after every process of its name is killed.
  // The line always names the main program: the updater would put its staged
  // file in the main program's place whatever path it gave.
  void AddMainProgram(const TMainProgramOptions& options = {}) {
    if (options.bKeepLinks && !Lines.empty())
      Fail(
          "keeplink on a main program line that is not the first line: its shortcuts would not be "
          "restored");
    std::wstring line = MainProgramPath + L"|0|mainexe";
    if (options.bKeepLinks) line += L"|keeplink";
    if (options.bSetsFinishMode) line += L"|" + FinishWord(options.FinishMode);
    Lines.push_back(line);
  }

  // path: the staged file replaces path; nothing is killed.
  void AddReplacement(const std::wstring& path) {
    CheckPath(path, "the path");
    Lines.push_back(path);
  }

  // path|2|...: the staged program replaces path, then runs hidden and is
  // waited for.
  void AddInstaller(const std::wstring& path, TInstallerKind kind = TInstallerKind::ikInstaller) {
    CheckProgram(path);
    static const wchar_t* const Words[] = {L"setup", L"nodelete", L"rarsfx", L"rarsfxnodelete"};
    Lines.push_back(path + L"|2|" + Words[static_cast<int>(kind)]);
  }

  // path|2|nodeleteParam|parameters: runs "path" parameters, kept; only when
  // the staged file was moved.
  void AddInstallerWithParameters(const std::wstring& path, const std::wstring& parameters) {
    CheckProgram(path);
    CheckText(parameters, "the installer's parameters");
    Lines.push_back(path + L"|2|nodeleteParam|" + parameters);
  }

  // path|2|zip[|nodelete]: the staged archive replaces path and is extracted
  // into the updater's current directory; then deleted unless bKeep.
  void AddZipArchive(const std::wstring& path, bool bKeep = false) {
    CheckPath(path, "the archive's path");
    Lines.push_back(path + (bKeep ? L"|2|zip|nodelete" : L"|2|zip"));
  }

  // path|3|killexe: kills the processes of path's file name until none is
  // left, then the staged file replaces path. path|5|onlykillexe with
  // bThenReplace false: kills only.
  void AddKill(const std::wstring& path, bool bThenReplace = true) {
    CheckPath(path, "the program's path");
    Lines.push_back(path + (bThenReplace ? L"|3|killexe" : L"|5|onlykillexe"));
  }

  // path|4|deletefile.
  void AddDelete(const std::wstring& path) {
    CheckPath(path, "the path");
    Lines.push_back(path + L"|4|deletefile");
  }

  // path|1|name.lnk: the staged file replaces path, and a shortcut of that
  // file name on the user's desktop points at it.
  void AddShortcut(const std::wstring& path, const std::wstring& shortcutName) {
    CheckPath(path, "the path");
    CheckShortcutName(shortcutName);
    Lines.push_back(path + L"|1|" + shortcutName);
  }

  // path|1|exerandom|name.lnk: the staged program replaces path, is copied
  // to a dated name beside it, and a desktop shortcut points at the copy.
  void AddDatedCopy(const std::wstring& path, const std::wstring& shortcutName) {
    CheckPath(path, "the path");
    CheckShortcutName(shortcutName);
    Lines.push_back(path + L"|1|exerandom|" + shortcutName);
  }

  // path|6|report: the updater writes a report of the run to path (UTF-8,
  // CR LF, what each line did, and a last line "result: ok", "result: failed
  // N of M lines" or "result: error ..."), for the application to read when
  // it is started again. It refuses, and writes no report to, a path that
  // names the queue file, a staged file or a file the queue replaces.
  void SetReport(const std::wstring& path) {
    CheckPath(path, "the report path");
    if (HasExtension(path, L".utmp"))
      Fail("the report path names a staged file: " + Narrow(path));
    ReportPath = path;
  }

  // The queue file's bytes: the ANSI code page, every line ended by CR LF.
  // The report line comes last: the updater looks for it before it starts.
  std::string Text() const {
    std::string text;
    for (const std::wstring& line : Lines) text += ToAnsi(line) + "\r\n";
    if (!ReportPath.empty()) {
      CheckReportNamesNoFileOfTheQueue();
      text += ToAnsi(ReportPath + L"|6|report") + "\r\n";
    }
    return text;
  }

  void Write(const std::wstring& queuePath) const {
    CheckReportIsNotTheQueue(queuePath);
    const std::string text = Text();
#ifdef _WIN32
    HANDLE file = ::CreateFileW(queuePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    const bool bWritten =
        file != INVALID_HANDLE_VALUE &&
        ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
        written == text.size();
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
#else
    std::ofstream out(std::filesystem::path(queuePath), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    const bool bWritten = static_cast<bool>(out);
#endif
    if (!bWritten) Fail("cannot write the queue file " + Narrow(queuePath));
  }

  // The updater's arguments: the main program path, the finish mode (or,
  // for a restart, "+" and the relaunch arguments), and the queue path.
  // The updater rebuilds the relaunch arguments from its own split command
  // line and reads the finish mode from their last character, so they are
  // one word without quotes that does not end in 1 or 2, and only a restart
  // takes them.
  std::wstring UpdaterArguments(const std::wstring& queuePath, TFinishMode mode,
                                const std::wstring& relaunchArguments = L"") const {
    CheckPath(queuePath, "the queue path");
    CheckReportIsNotTheQueue(queuePath);
    std::wstring second = std::to_wstring(static_cast<int>(mode));
    if (!relaunchArguments.empty()) {
      if (mode != TFinishMode::fmRestart)
        Fail("relaunch arguments are used only with the finish mode restart");
      for (wchar_t c : relaunchArguments)
        if (c <= L' ' || c == L'"')
          Fail("the relaunch arguments must be one word without blanks or quotes");
      if (relaunchArguments.back() == L'1' || relaunchArguments.back() == L'2')
        Fail("relaunch arguments that end in 1 or 2 would set the finish mode");
      second = L"+" + relaunchArguments;
    }
    return Quoted(MainProgramPath) + L" " + second + L" " + Quoted(queuePath);
  }

#ifdef _WIN32
  // Starts the updater (it asks for administrator rights), which waits for
  // this application to exit. Exit soon after.
  void StartUpdater(const std::wstring& updaterPath, const std::wstring& queuePath,
                    TFinishMode mode, const std::wstring& relaunchArguments = L"") const {
    CheckPath(updaterPath, "the updater's path");
    const std::wstring arguments = UpdaterArguments(queuePath, mode, relaunchArguments);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC;
    info.lpFile = updaterPath.c_str();
    info.lpParameters = arguments.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) Fail("cannot start " + Narrow(updaterPath));
  }
#endif

 private:
  [[noreturn]] static void Fail(const std::string& message) {
    throw TUpdateQueueError("update queue: " + message);
  }

  // For messages only: ASCII as it is, anything else as "?".
  static std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) out += c > 0 && c < 0x80 ? static_cast<char>(c) : '?';
    return out;
  }

  static wchar_t Folded(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
  }

  static std::wstring Folded(const std::wstring& text) {
    std::wstring out = text;
    for (wchar_t& c : out)
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return out;
  }

  // The extension as the updater cuts it: from the last "." on, when no
  // "\" or ":" follows it.
  static bool HasExtension(const std::wstring& path, const wchar_t* extension) {
    const std::size_t dot = path.find_last_of(L".\\:");
    return dot != std::wstring::npos && path[dot] == L'.' && Folded(path.substr(dot)) == extension;
  }

  static std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

  static std::wstring FinishWord(TFinishMode mode) {
    return mode == TFinishMode::fmExternSetup ? L"externsetup"
           : mode == TFinishMode::fmNoRestart ? L"norestart"
                                              : L"restart";
  }

  // A field never holds the field or line separators or a NUL, which would
  // cut it short.
  static void CheckText(const std::wstring& text, const char* what) {
    for (wchar_t c : text)
      if (c == L'|' || c == L'\r' || c == L'\n' || c == 0)
        Fail(std::string(what) + " holds a \"|\", a line end or a NUL: " + Narrow(text));
    ToAnsi(text);
  }

  // Paths are used exactly as written: no blanks at the ends, no quotes.
  static void CheckPath(const std::wstring& path, const char* what) {
    if (path.empty()) Fail(std::string(what) + " is empty");
    CheckText(path, what);
    if (path.front() <= L' ' || path.back() <= L' ')
      Fail(std::string(what) +
           " has blanks at an end, which the updater would keep: " + Narrow(path));
    if (path.find(L'"') != std::wstring::npos)
      Fail(std::string(what) + " holds a quote: " + Narrow(path));
  }

  static void CheckProgram(const std::wstring& path) {
    CheckPath(path, "the installer's path");
    if (!HasExtension(path, L".exe"))
      Fail("the installer's path does not end in .exe: " + Narrow(path));
  }

  // The updater refuses a shortcut name without the .lnk extension, and
  // ends the run with an error.
  static void CheckShortcutName(const std::wstring& name) {
    CheckText(name, "the shortcut name");
    if (!HasExtension(name, L".lnk"))
      Fail("the shortcut name does not end in .lnk: " + Narrow(name));
  }

  // The updater reads the queue in the ANSI code page; a character that the
  // page lacks would arrive as another one. Off Windows the page is taken
  // as 1252 and only its Latin-1 part is accepted.
  static std::string ToAnsi(const std::wstring& text) {
    if (text.empty()) return {};
#ifdef _WIN32
    BOOL bDefaultUsed = FALSE;
    const int n =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0, nullptr, &bDefaultUsed);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
      ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.data(),
                            static_cast<int>(text.size()), out.data(), n, nullptr, &bDefaultUsed);
    if (n <= 0 || bDefaultUsed) Fail("a character is not in the ANSI code page: " + Narrow(text));
    return out;
#else
    std::string out;
    for (wchar_t c : text) {
      if (c > 0xFF || (c >= 0x80 && c < 0xA0))
        Fail("a character is not in the ANSI code page: " + Narrow(text));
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
      Fail("the report path names the queue file: " + Narrow(ReportPath));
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
    if (bNamed) Fail("the report path names a file the update replaces: " + Narrow(ReportPath));
  }

  std::wstring MainProgramPath;
  std::vector<std::wstring> Lines;
  std::wstring ReportPath;
};

}  // namespace velmor::queue
