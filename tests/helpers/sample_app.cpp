// A self-updating application built on velmor/update_queue.h. Version 1,
// started as "sample_app.exe update <updater>", stages version 2 of itself
// (its own image with a marker appended), writes the queue, asking for a
// report of the run, starts the updater and exits. Version 2, started by the
// updater, reads that report and shows its last line, the result, in
// "<exe>.result". Every start logs its command line to "<exe>.log" and its
// version to "<exe>.version".
#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <string>

#include "helper_support.h"
#include "velmor/update_queue.h"

namespace {

constexpr char Marker[] = "\r\nSAMPLE APP VERSION 2";

std::string ReadAll(const std::wstring& path) {
  HANDLE h =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string bytes(GetFileSize(h, nullptr), '\0');
  DWORD read = 0;
  ReadFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
  CloseHandle(h);
  bytes.resize(read);
  return bytes;
}

bool WriteAll(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return written == bytes.size();
}

// What a real application would have downloaded.
std::wstring DownloadNewVersion(const std::wstring& exe) {
  const std::wstring download = exe + L".download";
  WriteAll(download, ReadAll(exe) + Marker);
  return download;
}

// The updater writes the result line and closes the report before it starts
// the new version, and adds one line once the start is done. The report is
// opened sharing reading only, so while the updater writes that line the
// open fails with a sharing violation: it is tried again for a moment.
std::wstring ReportResult(const std::wstring& path) {
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                    nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_SHARING_VIOLATION) return L"no report";
    if (h == INVALID_HANDLE_VALUE) Sleep(50);
  }
  if (h == INVALID_HANDLE_VALUE) return L"no result yet: the update is running";
  std::string report(GetFileSize(h, nullptr), '\0');
  DWORD read = 0;
  ReadFile(h, report.data(), static_cast<DWORD>(report.size()), &read, nullptr);
  CloseHandle(h);
  report.resize(read);
  // The result is the line that begins with "result: " (the grammar is in
  // docs/queue-format.md); the relaunch's outcome may follow it.
  report = "\r\n" + report;
  const std::size_t at = report.rfind("\r\nresult: ");
  const std::size_t end = at == std::string::npos ? at : report.find("\r\n", at + 2);
  if (end == std::string::npos) return L"no result: the update was cut off";
  const std::string line = report.substr(at + 2, end - at - 2);
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), n);
  return text;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  using namespace velmor::queue;
  const std::wstring exe = velmor::helpers::ExePath();
  velmor::helpers::LogStart(exe);
  const std::string image = ReadAll(exe);
  const bool bVersion2 =
      image.size() > sizeof Marker &&
      image.compare(image.size() - (sizeof Marker - 1), sizeof Marker - 1, Marker) == 0;
  velmor::helpers::AppendLine(exe + L".version", bVersion2 ? L"2" : L"1");

  const std::wstring directory = exe.substr(0, exe.find_last_of(L'\\'));
  const std::wstring reportPath = directory + L"\\update-report.txt";
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (bVersion2) {
    // A real application would show this to its user, or send it home.
    velmor::helpers::AppendLine(exe + L".result", ReportResult(reportPath));
  } else if (argc == 3 && std::wstring(argv[1]) == L"update") {
    try {
      const std::wstring queuePath = directory + L"\\update-queue.txt";
      TUpdateQueue queue(exe);
      queue.Stage(DownloadNewVersion(exe), exe);
      queue.AddMainProgram();
      queue.SetReport(reportPath);
      queue.Write(queuePath);
      queue.StartUpdater(argv[2], queuePath, TFinishMode::fmRestart, L"--updated");
    } catch (const TUpdateQueueError& error) {
      velmor::helpers::AppendLine(
          exe + L".log",
          std::wstring(error.what(), error.what() + std::string(error.what()).size()));
    }
  }
  LocalFree(argv);
  return 0;
}
