// The whole-run benchmark, under Wine in one prefix: the updater on a queue
// of plain replacements against bare_replace doing the same calls, the same
// queue with a run report and with the progress window, and the updater waiting for a running
// main program: the CPU it and the Wine server use meanwhile, and how soon after the program's
// exit it replaces a file; given an archive, its extraction by a zip line with and without the
// progress window. Prints a Markdown table. Usage:
//   whole_run_bench REPLACEMENTS RUNS WAITS WAIT_SECONDS [WINESERVER_PID [ARCHIVE]]
// CPU times come from Linux's /proc (through Wine's Z: drive), where every
// Wine process and the server are ordinary processes.
#include "tests/helpers/helper_support.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using velmor::helpers::ReadAll;

// Seconds on the performance counter. The frequency is fixed while the system runs, so it is asked
// for once; only the difference between two calls means anything.
double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// CREATE_ALWAYS empties a file that exists, so the content is exactly bytes. Empty bytes still
// create the file, which is all a stop file needs.
void Write(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
}

// Leaves dir existing and without files, whether or not it was there before. It doesn't descend:
// subdirectories stay, as DeleteFileW refuses them, "." and ".." included.
void Fresh(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring path = dir + L"\\" + found.cFileName;
      // DeleteFileW refuses a read-only file, so the attributes are reset first.
      SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  CreateDirectoryW(dir.c_str(), nullptr);
}

// Owns the two handles CreateProcessW returns. They start as null, so a start that failed closes
// nothing; closing them doesn't end the process. Pass it by reference, since a copy would close
// the same handles again.
struct TStarted {
  PROCESS_INFORMATION Info{};
  ~TStarted() {
    if (Info.hThread) CloseHandle(Info.hThread);
    if (Info.hProcess) CloseHandle(Info.hProcess);
  }
};

bool Start(std::wstring commandLine, TStarted& started, const wchar_t* directory = nullptr) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, directory,
                        &si, &started.Info) != FALSE;
}

// Wall time of one program from its start to its exit.
double Timed(const std::wstring& commandLine, const wchar_t* directory = nullptr) {
  TStarted program;
  const double start = Now();
  if (!Start(commandLine, program, directory)) return -1;
  WaitForSingleObject(program.Info.hProcess, INFINITE);
  return Now() - start;
}

// utime + stime of a Linux process, from /proc/PID/stat.
double CpuSeconds(const std::string& pid) {
  // No server PID was given, or no process was found: counts as no CPU time.
  if (pid.empty()) return 0;
  const std::string stat =
      ReadAll(L"Z:\\proc\\" + std::wstring(pid.begin(), pid.end()) + L"\\stat");
  // The second field is the program's name in parentheses, which may itself hold spaces and
  // parentheses. Only the last ')' surely ends it, so the counting starts there.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<double> fields;  // from field 3, the state, on
  // at + 2 skips the parenthesis and the space after it.
  for (size_t i = at + 2; i < stat.size();) {
    size_t end = stat.find(' ', i);
    fields.push_back(std::atof(stat.substr(i, end - i).c_str()));
    if (end == std::string::npos) break;
    i = end + 1;
  }
  constexpr double TicksPerSecond = 100;  // USER_HZ
  // fields[0] is field 3, so utime (14) and stime (15) are at 11 and 12. With 150 and 50 ticks
  // there, the result is 2.0 seconds.
  return fields.size() > 12 ? (fields[11] + fields[12]) / TicksPerSecond : 0;
}

// The Linux process whose command line starts with a program ending in
// program and holds mark somewhere.
std::string LinuxPid(const std::string& program, const std::string& mark) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &found);
  std::string pid;
  if (search == INVALID_HANDLE_VALUE) return pid;
  do {
    const std::wstring name = found.cFileName;
    // Only all-digit names under /proc are processes. The continue goes to the loop's condition,
    // so it still moves on to the next entry.
    if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
    const std::string line = ReadAll(L"Z:\\proc\\" + name + L"\\cmdline");
    // cmdline separates its arguments with NUL bytes; the part before the first one is the
    // program.
    const std::string first = line.substr(0, line.find('\0'));
    if (first.size() >= program.size() &&
        first.compare(first.size() - program.size(), program.size(), program) == 0 &&
        line.find(mark) != std::string::npos)
      pid.assign(name.begin(), name.end());
  } while (pid.empty() && FindNextFileW(search, &found));
  FindClose(search);
  return pid;
}

// Seconds one FlushFileBuffers of a small appended entry takes, the median
// of count, in the directory the elevated updater keeps its records in.
double FlushSeconds(int count) {
  wchar_t data[MAX_PATH] = {};
  GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
  const std::wstring path = std::wstring(data) + L"\\velmor-flush-bench.tmp";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return -1;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    DWORD n = 0;
    WriteFile(file, "line 2 3\n", 9, &n, nullptr);
    const double start = Now();
    FlushFileBuffers(file);
    times.push_back(Now() - start);
  }
  CloseHandle(file);
  DeleteFileW(path.c_str());
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Works on its own copy, so the caller's order stays. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3. No values give 0.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Stages every file afresh; what a run left (the files it replaced) is the
// next run's installed version.
void Stage(const std::wstring& dir, int count, const std::string& version) {
  CreateDirectoryW(dir.c_str(), nullptr);
  for (int i = 0; i < count; ++i) Write(dir + L"\\f" + std::to_wstring(i) + L".dll.uTMP", version);
}

// A sample, not a full check: for 5 files it reads f0, f2 and f4, and sees that the first staged
// file is gone. It relies on each run staging a different version text, or the previous run's
// files would pass.
bool AllReplaced(const std::wstring& dir, int count, const std::string& version) {
  for (int i : {0, count / 2, count - 1})
    if (ReadAll(dir + L"\\f" + std::to_wstring(i) + L".dll") != version) return false;
  return !Exists(dir + L"\\f0.dll.uTMP");
}

// The shares are CPU seconds per second of wall time, so 1 is one full core. ResumeSeconds stays
// -1 until it is measured.
struct TWaitFigures {
  double UpdaterShare = 0, ServerShare = 0, MainShare = 0, ResumeSeconds = -1;
};

// One wait: a running main program, the updater waiting for it for a while,
// then the program's exit and the updater's first replacement.
bool MeasureWait(const std::wstring& work, const std::wstring& build, int waitSeconds,
                 const std::string& server, TWaitFigures& figures) {
  const std::wstring dir = work + L"\\wait";
  // Also removes the log and stop files of an earlier wait; either would upset this one, by
  // looking like a start already made or by ending the main program at once.
  Fresh(dir);
  const std::wstring main = dir + L"\\main.exe";
  CopyFileW((build + L"\\standin_main.exe").c_str(), main.c_str(), FALSE);
  Write(dir + L"\\first.dll.uTMP", "new");
  // The queue names the final path; the new content waits beside it with .uTMP added.
  Write(work + L"\\wait-queue.txt", std::string(dir.begin(), dir.end()) + "\\first.dll\r\n");
  TStarted running, updater;
  if (!Start(L"\"" + main + L"\"", running)) return false;
  for (int i = 0; i < 2000 && !Exists(main + L".log"); ++i) Sleep(5);
  if (!Start(L"\"" + build + L"\\VelmorUpdater.exe\" \"" + main + L"\" 0 \"" + work +
                 L"\\wait-queue.txt\"",
             updater))
    return false;
  Sleep(500);  // started, and polling
  // The second argument tells this updater from others by the queue file on its command line.
  const std::string updaterPid = LinuxPid("VelmorUpdater.exe", "wait-queue.txt");
  const std::string mainPid = LinuxPid("\\wait\\main.exe", "main.exe");
  // Both samples are taken in the same order, so the time spent reading /proc shifts start and end
  // alike.
  const double t0 = Now(), updater0 = CpuSeconds(updaterPid), server0 = CpuSeconds(server),
               main0 = CpuSeconds(mainPid);
  Sleep(static_cast<DWORD>(waitSeconds) * 1000);
  const double t1 = Now(), updater1 = CpuSeconds(updaterPid), server1 = CpuSeconds(server),
               main1 = CpuSeconds(mainPid);
  // An updater that ended early would have its CPU time spread over seconds it wasn't waiting, and
  // one without a PID would show a share of 0; neither counts as a measurement.
  if (updaterPid.empty() || WaitForSingleObject(updater.Info.hProcess, 0) != WAIT_TIMEOUT)
    return false;
  Write(main + L".stop", "");
  WaitForSingleObject(running.Info.hProcess, INFINITE);
  const double exited = Now();
  const std::wstring first = dir + L"\\first.dll";
  // Spins without a Sleep, which would add its own delay to a figure of a few milliseconds.
  // ReadAll shares the file in every way and returns nothing while it is missing. After 10 seconds
  // the loop gives up, and the figure is then about 10.
  while (ReadAll(first) != "new" && Now() - exited < 10) {
  }
  figures.ResumeSeconds = Now() - exited;
  // Lets the updater finish before the next wait clears the directory and starts another.
  WaitForSingleObject(updater.Info.hProcess, 30000);
  // 0.05 s of CPU over a wait of 10 s gives 0.005, printed as 0.50 %.
  figures.UpdaterShare = (updater1 - updater0) / (t1 - t0);
  figures.ServerShare = (server1 - server0) / (t1 - t0);
  figures.MainShare = (main1 - main0) / (t1 - t0);
  return true;
}

constexpr char ProgressLine[] = "Velmor bench|6|progress\r\n";

// The zip line on the archive, over the files the run before extracted; the
// entries land in the updater's current directory.
double TimedExtraction(const std::wstring& work, const std::wstring& build,
                       const std::wstring& archive, bool bWindow) {
  const std::wstring dir = work + L"\\zip", out = dir + L"\\out", zip = dir + L"\\data.zip";
  CreateDirectoryW(dir.c_str(), nullptr);
  CreateDirectoryW(out.c_str(), nullptr);
  if (!CopyFileW(archive.c_str(), (zip + L".uTMP").c_str(), FALSE)) return -1;
  const std::wstring queue = dir + L"\\queue.txt";
  Write(queue, std::string(zip.begin(), zip.end()) + "|2|zip\r\n" + (bWindow ? ProgressLine : ""));
  const double seconds = Timed(
      L"\"" + build + L"\\VelmorUpdater.exe\" \"" + dir + L"\\main.exe\" 2 \"" + queue + L"\"",
      out.c_str());
  return Exists(zip) ? -1 : seconds;  // an archive whose extraction failed stays
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  const int count = _wtoi(argv[1]), runs = _wtoi(argv[2]), waits = _wtoi(argv[3]),
            waitSeconds = _wtoi(argv[4]);
  std::string server;
  if (argc > 5 && wcscmp(argv[5], L"0") != 0) server.assign(argv[5], argv[5] + wcslen(argv[5]));
  const std::wstring archive = argc > 6 ? argv[6] : L"";
  const std::wstring self = velmor::helpers::ExePath();
  const std::wstring build = self.substr(0, self.find_last_of(L'\\'));
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring work = std::wstring(temp) + L"velmor-bench";
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring app = work + L"\\app", bare = work + L"\\bare", queue = work + L"\\queue.txt";
  Fresh(app);
  Fresh(bare);

  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += std::string(app.begin(), app.end()) + "\\f" + std::to_string(i) + ".dll\r\n";
  Write(queue, lines);
  const std::wstring reportQueue = work + L"\\report-queue.txt", report = work + L"\\report.txt";
  Write(reportQueue, lines + std::string(report.begin(), report.end()) + "|6|report\r\n");
  const std::wstring wholeQueue = work + L"\\all-or-nothing-queue.txt";
  Write(wholeQueue, lines + "*|6|allornothing\r\n");
  const std::wstring progressQueue = work + L"\\progress-queue.txt";
  Write(progressQueue, lines + ProgressLine);
  std::vector<double> updaterTimes, reportTimes, bareTimes, wholeTimes, progressTimes, newTimes;
  for (int run = 0; run < runs; ++run) {
    const std::string version = "version " + std::to_string(run);
    // Rotating which goes first, so none always meets a warmer cache.
    for (int turn = 0; turn < 6; ++turn) {
      const int which = (run + turn) % 6;
      if (which != 1) {
        const bool bReport = which == 2, bWhole = which == 3, bWindow = which == 4,
                   bNewNames = which == 5;
        // Onto names that are not there: each move makes a name, as an aside does.
        if (bNewNames) Fresh(app);
        Stage(app, count, version);
        (bReport     ? reportTimes
         : bWhole    ? wholeTimes
         : bWindow   ? progressTimes
         : bNewNames ? newTimes
                     : updaterTimes)
            .push_back(Timed(L"\"" + build + L"\\VelmorUpdater.exe\" \"" + app +
                             L"\\main.exe\" 2 \"" +
                             (bReport   ? reportQueue
                              : bWhole  ? wholeQueue
                              : bWindow ? progressQueue
                                        : queue) +
                             L"\""));
        if (!AllReplaced(app, count, version))
          return std::fprintf(stderr, "the updater left files unreplaced\n"), 1;
        const std::string text = ReadAll(report);
        if (bReport &&
            (text.size() < 12 || text.compare(text.size() - 12, 12, "result: ok\r\n") != 0))
          return std::fprintf(stderr, "the report does not end in result: ok\n"), 1;
      } else {
        Stage(bare, count, version);
        bareTimes.push_back(Timed(L"\"" + build + L"\\bare_replace.exe\" \"" + bare + L"\" " +
                                  std::to_wstring(count)));
        if (!AllReplaced(bare, count, version))
          return std::fprintf(stderr, "the bare loop left files unreplaced\n"), 1;
      }
    }
  }
  // The same replacements and one installer line: the run keeps a record,
  // flushed after each of its entries (the installer's move, start and end,
  // and the line's end).
  const std::wstring installerQueue = work + L"\\installer-queue.txt";
  Write(installerQueue, lines + std::string(app.begin(), app.end()) + "\\setup.exe|2|nodelete\r\n");
  Write(app + L"\\setup.exe.ms", "0");  // the installer ends at once
  std::vector<double> installerTimes;
  for (int run = 0; run < runs; ++run) {
    const std::string version = "installer version " + std::to_string(run);
    Stage(app, count, version);
    CopyFileW((build + L"\\standin_installer.exe").c_str(), (app + L"\\setup.exe.uTMP").c_str(),
              FALSE);
    installerTimes.push_back(Timed(L"\"" + build + L"\\VelmorUpdater.exe\" \"" + app +
                                   L"\\main.exe\" 2 \"" + installerQueue + L"\""));
    if (!AllReplaced(app, count, version))
      return std::fprintf(stderr, "the updater left files unreplaced\n"), 1;
  }
  // Written through one by one: the header, each line's move, the
  // installer's start and its end.
  const int RecordEntries = count + 4;
  const double flush = FlushSeconds(41);
  std::vector<double> plainExtractions, windowExtractions;
  if (!archive.empty() && TimedExtraction(work, build, archive, false) < 0)
    return std::fprintf(stderr, "the archive was not extracted\n"), 1;
  for (int run = 0; !archive.empty() && run < runs; ++run)
    for (int turn = 0; turn < 2; ++turn) {
      const bool bWindow = (run + turn) % 2 == 1;
      const double seconds = TimedExtraction(work, build, archive, bWindow);
      if (seconds < 0) return std::fprintf(stderr, "the archive was not extracted\n"), 1;
      (bWindow ? windowExtractions : plainExtractions).push_back(seconds);
    }
  std::vector<double> updaterShares, serverShares, bothShares, mainShares, resumes;
  for (int run = 0; run < waits; ++run) {
    TWaitFigures figures;
    if (!MeasureWait(work, build, waitSeconds, server, figures))
      return std::fprintf(stderr, "the wait could not be measured\n"), 1;
    updaterShares.push_back(figures.UpdaterShare);
    serverShares.push_back(figures.ServerShare);
    bothShares.push_back(figures.UpdaterShare + figures.ServerShare);
    mainShares.push_back(figures.MainShare);
    resumes.push_back(figures.ResumeSeconds);
  }

  const double updater = Median(updaterTimes), withReport = Median(reportTimes),
               bareLoop = Median(bareTimes), whole = Median(wholeTimes);
  std::printf("Whole run under Wine: medians of %d replacement runs and of %d waits\n\n", runs,
              waits);
  std::printf("| measure | figure |\n|---|---|\n");
  std::printf("| %d plain replacements, the updater's whole run | %.1f ms |\n", count,
              updater * 1e3);
  std::printf("| the same MoveFileExW + SetFileAttributesW, bare loop | %.1f ms |\n",
              bareLoop * 1e3);
  std::printf("| updater / bare loop (target at most 1.2) | %.2f |\n", updater / bareLoop);
  std::printf("| the same %d replacements with a run report | %.1f ms |\n", count,
              withReport * 1e3);
  std::printf("| what the report adds (target under 10 %%) | %+.1f %% |\n",
              (withReport / updater - 1) * 100);
  std::printf("| the same %d replacements, all or nothing | %.1f ms |\n", count, whole * 1e3);
  std::printf("| all or nothing / plain (target under 1.3) | %.2f |\n", whole / updater);
  const auto fastest = [](const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
  };
  std::printf("| the fastest runs: plain, all or nothing, their ratio | %.1f ms, %.1f ms, %.2f |\n",
              fastest(updaterTimes) * 1e3, fastest(wholeTimes) * 1e3,
              fastest(wholeTimes) / fastest(updaterTimes));
  // What one name made per file costs, whatever makes it: the least an
  // aside of every old file can add.
  const double newNames = Median(newTimes);
  std::printf("| the same %d files staged where none stands, plain: a new name each | %.1f ms |\n",
              count, newNames * 1e3);
  std::printf("| that run / plain replacements; fastest runs | %.2f; %.2f |\n", newNames / updater,
              fastest(newTimes) / fastest(updaterTimes));
  const double withWindow = Median(progressTimes);
  std::printf("| the same %d replacements with the progress window | %.1f ms |\n", count,
              withWindow * 1e3);
  std::printf("| what the window adds (target within 3 %%) | %+.1f %% |\n",
              (withWindow / updater - 1) * 100);
  // On a loaded machine the fastest runs are the ones least disturbed.
  std::printf(
      "| the fastest runs: without the window, with it, what it adds | %.1f ms, %.1f ms, "
      "%+.1f %% |\n",
      fastest(updaterTimes) * 1e3, fastest(progressTimes) * 1e3,
      (fastest(progressTimes) / fastest(updaterTimes) - 1) * 100);
  if (!archive.empty()) {
    const double plain = Median(plainExtractions), windowed = Median(windowExtractions);
    std::printf("| the archive's zip line, the updater's whole run | %.1f ms |\n", plain * 1e3);
    std::printf("| the same with the progress window | %.1f ms |\n", windowed * 1e3);
    std::printf("| what the window adds to the extraction (target within 3 %%) | %+.1f %% |\n",
                (windowed / plain - 1) * 100);
    std::printf("| the fastest extractions: without the window, with it | %.1f ms, %.1f ms |\n",
                fastest(plainExtractions) * 1e3, fastest(windowExtractions) * 1e3);
  }
  std::printf(
      "| the fastest runs: without a report, with one, what it adds | %.1f ms, %.1f ms, %+.1f %% "
      "|\n",
      fastest(updaterTimes) * 1e3, fastest(reportTimes) * 1e3,
      (fastest(reportTimes) / fastest(updaterTimes) - 1) * 100);
  const double withInstaller = Median(installerTimes);
  std::printf(
      "| the same %d replacements and one installer line (a record of %d entries) | %.1f ms "
      "|\n",
      count, RecordEntries, withInstaller * 1e3);
  std::printf("| one flush of a record entry, median of 41 | %.3f ms |\n", flush * 1e3);
  std::printf("| the record's %d flushes in that run | %.2f ms, %.2f %% of it |\n", RecordEntries,
              RecordEntries * flush * 1e3, RecordEntries * flush / withInstaller * 100);
  std::printf(
      "| waiting %d s for a running main program: the updater's CPU | %.2f %% of a core |\n",
      waitSeconds, Median(updaterShares) * 100);
  if (!server.empty()) {
    std::printf("| the same wait: the Wine server's CPU | %.2f %% of a core |\n",
                Median(serverShares) * 100);
    std::printf("| the same wait: updater and Wine server together | %.2f %% of a core |\n",
                Median(bothShares) * 100);
  }
  std::printf(
      "| the same wait: the waited-for program's own CPU (it polls for its stop file) | %.2f %% of "
      "a core |\n",
      Median(mainShares) * 100);
  std::printf(
      "| from the program's exit to the updater's first replacement (target under 20 ms) | %.1f ms "
      "|\n",
      Median(resumes) * 1e3);
  return 0;
}
