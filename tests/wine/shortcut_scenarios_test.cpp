// The desktop shortcuts under Wine: real .lnk files on the Wine user's and
// the public desktop, read and written by the shell's own link object, and
// the real VelmorUpdater.exe working on them.
#include <gtest/gtest.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "tests/native/archive_zip_builder.h"
#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

struct TLinkProperties {
  std::wstring Target, WorkingDirectory, IconLocation, Arguments, Description;
  int IconIndex = 0;
  int ShowCmd = SW_SHOWNORMAL;
  WORD Hotkey = 0;
};

// The link object's interfaces, released on every way out.
template <class T>
struct TComRef {
  T* Ptr = nullptr;
  TComRef() = default;
  TComRef(const TComRef&) = delete;
  TComRef& operator=(const TComRef&) = delete;
  ~TComRef() {
    if (Ptr) Ptr->Release();
  }
  T* operator->() const { return Ptr; }
};

// COM for the test's own look at the shortcuts.
struct TComApartment {
  HRESULT Result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ~TComApartment() {
    if (SUCCEEDED(Result)) CoUninitialize();
  }
};

bool WriteLink(const std::wstring& path, const TLinkProperties& p) {
  TComApartment com;
  TComRef<IShellLinkW> link;
  TComRef<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link.Ptr))) ||
      FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.Ptr))))
    return false;
  link->SetPath(p.Target.c_str());
  link->SetWorkingDirectory(p.WorkingDirectory.c_str());
  link->SetIconLocation(p.IconLocation.c_str(), p.IconIndex);
  link->SetArguments(p.Arguments.c_str());
  link->SetDescription(p.Description.c_str());
  link->SetShowCmd(p.ShowCmd);
  link->SetHotkey(p.Hotkey);
  return SUCCEEDED(file->Save(path.c_str(), TRUE));
}

std::optional<TLinkProperties> ReadLink(const std::wstring& path) {
  TComApartment com;
  TComRef<IShellLinkW> link;
  TComRef<IPersistFile> file;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link.Ptr))) ||
      FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.Ptr))) ||
      FAILED(file->Load(path.c_str(), STGM_READ)))
    return std::nullopt;
  wchar_t buffer[1024];
  TLinkProperties p;
  buffer[0] = 0;
  link->GetPath(buffer, 1024, nullptr, SLGP_UNCPRIORITY);
  p.Target = buffer;
  buffer[0] = 0;
  link->GetWorkingDirectory(buffer, 1024);
  p.WorkingDirectory = buffer;
  buffer[0] = 0;
  link->GetIconLocation(buffer, 1024, &p.IconIndex);
  p.IconLocation = buffer;
  buffer[0] = 0;
  link->GetArguments(buffer, 1024);
  p.Arguments = buffer;
  buffer[0] = 0;
  link->GetDescription(buffer, 1024);
  p.Description = buffer;
  link->GetShowCmd(&p.ShowCmd);
  link->GetHotkey(&p.Hotkey);
  return p;
}

// Wine's link object reports show command 1 after every load, so what the
// updater reads and writes back carries 1; the show command's round trip is
// checked against the fake, every other property here.
void ExpectOnlyTargetDiffers(const std::wstring& link, const std::wstring& target,
                             const TLinkProperties& before) {
  SCOPED_TRACE(WideToUtf8(link));
  const std::optional<TLinkProperties> now = ReadLink(link);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(WideToUtf8(now->Target), WideToUtf8(target));
  EXPECT_EQ(WideToUtf8(now->WorkingDirectory), WideToUtf8(before.WorkingDirectory));
  EXPECT_EQ(WideToUtf8(now->IconLocation), WideToUtf8(before.IconLocation));
  EXPECT_EQ(now->IconIndex, before.IconIndex);
  EXPECT_EQ(WideToUtf8(now->Arguments), WideToUtf8(before.Arguments));
  EXPECT_EQ(WideToUtf8(now->Description), WideToUtf8(before.Description));
  EXPECT_EQ(now->Hotkey, before.Hotkey);
}

std::wstring Desktop(int csidl) {
  wchar_t path[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, path, csidl, FALSE);
  return path;
}

std::string Ansi(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Each scenario's shortcuts, on the real desktops, gone before and after it.
class ShortcutScenario : public ::testing::Test {
 protected:
  ShortcutScenario()
      : UserDesktop(Desktop(CSIDL_DESKTOPDIRECTORY)),
        CommonDesktop(Desktop(CSIDL_COMMON_DESKTOPDIRECTORY)) {}
  void SetUp() override {
    ASSERT_FALSE(UserDesktop.empty());
    ASSERT_FALSE(CommonDesktop.empty());
    ASSERT_NE(UserDesktop, CommonDesktop);
  }
  void TearDown() override {
    for (const std::wstring& link : Links) DeleteFileW(link.c_str());
  }
  // A shortcut path this scenario owns: removed now and at the end.
  std::wstring Own(const std::wstring& desktop, const std::wstring& name) {
    const std::wstring path = desktop + L"\\" + name;
    DeleteFileW(path.c_str());
    Links.push_back(path);
    return path;
  }
  std::wstring Place(const std::wstring& desktop, const std::wstring& name,
                     const TLinkProperties& properties) {
    const std::wstring path = Own(desktop, name);
    EXPECT_TRUE(WriteLink(path, properties)) << WideToUtf8(path);
    return path;
  }
  static TLinkProperties Rich(const std::wstring& target, const std::wstring& directory) {
    TLinkProperties p;
    p.Target = target;
    p.WorkingDirectory = directory;
    p.IconLocation = directory + L"icons.dll";
    p.IconIndex = 2;
    p.Arguments = L"/profile \"work place\" -v";
    p.Description = L"Velmor main program, work profile";
    p.ShowCmd = SW_SHOWMINNOACTIVE;
    p.Hotkey = MAKEWORD('V', HOTKEYF_CONTROL | HOTKEYF_ALT);
    return p;
  }

  const std::wstring UserDesktop, CommonDesktop;
  std::vector<std::wstring> Links;
};

TEST_F(ShortcutScenario, TypicalRunPointsTheShortcutsAtTheUpdaterAndBack) {
  TScenario s(L"shortcut_typical");
  const std::wstring app = s.Path(L"App\\");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  s.Helper(L"standin_main", L"App\\main.exe.uTMP");
  s.File(L"App\\core.dll", "old core");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.Helper(L"standin_main", L"App\\setup.exe.uTMP");
  const std::wstring setupExe = app + L"setup.exe";
  s.File(L"App\\other.exe", "another program");
  s.File(L"App\\main.exe.stop", "");  // the relaunched main program logs and ends
  s.File(L"queue.txt", Ansi(main + L"|0|mainexe|keeplink|restart\r\n" + app + L"core.dll\r\n" +
                            setupExe + L"|2|nodelete\r\n"));

  const TLinkProperties user = Rich(main, app), common = Rich(main, app),
                        other = Rich(app + L"other.exe", app);
  const std::wstring userLink = Place(UserDesktop, L"Velmor typical.lnk", user);
  const std::wstring commonLink = Place(CommonDesktop, L"Velmor typical (all users).lnk", common);
  const std::wstring otherLink = Place(UserDesktop, L"Velmor typical other.lnk", other);
  const std::wstring removedLink = Place(UserDesktop, L"Velmor typical removed.lnk", user);

  TProcess updater = s.StartUpdater(Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt")));
  // The installer line runs while the update is under way.
  ASSERT_TRUE(WaitForFile(setupExe + L".log", 30000));
  ExpectOnlyTargetDiffers(userLink, UpdaterPath(), user);
  ExpectOnlyTargetDiffers(commonLink, UpdaterPath(), common);
  ExpectOnlyTargetDiffers(otherLink, other.Target, other);
  ExpectOnlyTargetDiffers(removedLink, UpdaterPath(), user);
  // Removed while the update runs: the restoration does not make it anew.
  ASSERT_TRUE(DeleteFileW(removedLink.c_str()));
  TScenario::Stop(setupExe);
  EXPECT_EQ(updater.Wait(60000), 0u);

  ExpectOnlyTargetDiffers(userLink, main, user);
  ExpectOnlyTargetDiffers(commonLink, main, common);
  ExpectOnlyTargetDiffers(otherLink, other.Target, other);
  EXPECT_FALSE(Exists(removedLink));
  EXPECT_FALSE(Exists(main + L".uTMP"));
  EXPECT_EQ(ReadBytes(app + L"core.dll"), "new core");
  EXPECT_TRUE(WaitForFile(main + L".log", 30000));  // started again
}

TEST_F(ShortcutScenario, AKeeplinkLineThatIsNotFirstPointsTheShortcutsBackToo) {
  TScenario s(L"shortcut_not_first");
  const std::wstring app = s.Path(L"App\\");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  s.Helper(L"standin_main", L"App\\main.exe.uTMP");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"queue.txt", Ansi(app + L"core.dll\r\n" + main + L"|0|mainexe|keeplink|norestart\r\n"));
  const TLinkProperties user = Rich(main, app), common = Rich(main, app);
  const std::wstring userLink = Place(UserDesktop, L"Velmor not first.lnk", user);
  const std::wstring commonLink = Place(CommonDesktop, L"Velmor not first.lnk", common);

  EXPECT_EQ(s.RunUpdater(Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt"))), 0u);

  ExpectOnlyTargetDiffers(userLink, main, user);
  ExpectOnlyTargetDiffers(commonLink, main, common);
  EXPECT_EQ(ReadBytes(app + L"core.dll"), "new core");
  EXPECT_FALSE(Exists(main + L".uTMP"));
  EXPECT_FALSE(Exists(main + L".log"));  // norestart
}

// Whatever ends the run, the desktops do not stay pointing at the updater.
TEST_F(ShortcutScenario, AnErrorAfterTheKeepLinksStepPointsTheShortcutsBackBeforeTheReport) {
  const struct {
    const wchar_t* Name;
    std::wstring ErrorLine;
  } cases[] = {
      {L"error_exerandom", L"tool.exe|1|exerandom\r\n"},
      {L"error_lnk_bak", L"tool.exe|1|Velmor error tool.lnk.bak\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.Name));
    TScenario s(c.Name);
    const std::wstring app = s.Path(L"App\\");
    const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
    s.Helper(L"standin_main", L"App\\main.exe.uTMP");
    s.File(L"App\\tool.exe.uTMP", "new tool");
    s.File(L"App\\core.dll.uTMP", "new core");
    s.File(L"queue.txt", Ansi(main + L"|0|mainexe|keeplink|restart\r\n" + app + c.ErrorLine + app +
                              L"core.dll\r\n"));
    const TLinkProperties user = Rich(main, app), common = Rich(main, app);
    const std::wstring userLink = Place(UserDesktop, L"Velmor error.lnk", user);
    const std::wstring commonLink = Place(CommonDesktop, L"Velmor error (all users).lnk", common);
    Own(UserDesktop, L"Velmor error tool.lnk.bak");

    TProcess updater = s.StartUpdater(Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt")));
    TProcess reader = s.StartBoxReader(updater, 30000);
    EXPECT_EQ(reader.Wait(60000), 0u);
    EXPECT_EQ(updater.Wait(60000), 1u);

    const std::string report = ReadBytes(s.Path(L"box.txt"));
    EXPECT_EQ(report.substr(0, report.find('\n')), "Application Error");
    ExpectOnlyTargetDiffers(userLink, main, user);
    ExpectOnlyTargetDiffers(commonLink, main, common);
    // The rest of the error path as it was: no later line, no sweep, no relaunch.
    EXPECT_EQ(ReadBytes(app + L"tool.exe"), "new tool");
    EXPECT_EQ(ReadBytes(app + L"core.dll.uTMP"), "new core");
    EXPECT_FALSE(Exists(main + L".log"));
  }
}

std::wstring DatePart(const SYSTEMTIME& t) {
  wchar_t text[8];
  swprintf(text, 8, L"%02u%02u%02u", t.wYear % 100u, t.wMonth, t.wDay);
  return text;
}

TEST_F(ShortcutScenario, ExerandomMakesTheDatedCopyAndItsShortcut) {
  TScenario s(L"shortcut_exerandom");
  const std::wstring app = s.Path(L"App\\");
  s.File(L"App\\tool.exe", "old tool");
  s.File(L"App\\tool.exe.uTMP", "new tool");
  s.File(L"queue.txt", Ansi(app + L"tool.exe|1|exerandom|Velmor random tool.lnk\r\n"));
  const std::wstring link = Own(UserDesktop, L"Velmor random tool.lnk");
  SYSTEMTIME before, after;
  GetLocalTime(&before);

  EXPECT_EQ(s.RunUpdater(Quoted(app + L"main.exe") + L" 2 " + Quoted(s.Path(L"queue.txt"))), 0u);

  GetLocalTime(&after);
  EXPECT_EQ(ReadBytes(app + L"tool.exe"), "new tool");
  std::vector<std::wstring> copies;
  for (const std::wstring& date : {DatePart(before), DatePart(after)}) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((app + L"tool" + date + L"*.exe").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring number(found.cFileName + 10, wcslen(found.cFileName) - 14);
      if (!number.empty() && number.size() <= 3 &&
          number.find_first_not_of(L"0123456789") == std::wstring::npos)
        copies.push_back(app + found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (!copies.empty()) break;
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(ReadBytes(copies[0]), "new tool");
  const std::optional<TLinkProperties> made = ReadLink(link);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(WideToUtf8(made->Target), WideToUtf8(copies[0]));
  EXPECT_EQ(WideToUtf8(made->WorkingDirectory), WideToUtf8(app));
  EXPECT_EQ(made->Arguments, L"");
  EXPECT_EQ(made->Description, L"");
}

TEST_F(ShortcutScenario, ANameEndingInLnkBakEndsTheRunWithTheErrorReport) {
  TScenario s(L"shortcut_rejected");
  const std::wstring app = s.Path(L"App\\");
  s.File(L"App\\viewer.exe", "old viewer");
  s.File(L"App\\viewer.exe.uTMP", "new viewer");
  s.File(L"App\\core.dll.uTMP", "new core");
  s.File(L"queue.txt",
         Ansi(app + L"viewer.exe|1|Velmor viewer.lnk.bak\r\n" + app + L"core.dll\r\n"));
  const std::wstring refused = Own(UserDesktop, L"Velmor viewer.lnk.bak");

  TProcess updater =
      s.StartUpdater(Quoted(app + L"main.exe") + L" 2 " + Quoted(s.Path(L"queue.txt")));
  TProcess reader = s.StartBoxReader(updater, 30000);
  EXPECT_EQ(reader.Wait(60000), 0u);
  EXPECT_EQ(updater.Wait(60000), 1u);

  const std::string report = ReadBytes(s.Path(L"box.txt"));
  EXPECT_EQ(report.substr(0, report.find('\n')), "Application Error");
  EXPECT_NE(report.find(WideToUtf8(L"快捷方式的扩展名必须是 \u2032\u2032LNK\u2032\u2032!")),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nicon\n"), std::string::npos) << report;
  EXPECT_EQ(ReadBytes(app + L"viewer.exe"), "new viewer");  // its replacement was done
  EXPECT_FALSE(Exists(refused));
  // Neither the next line nor the sweep ran.
  EXPECT_EQ(ReadBytes(app + L"core.dll.uTMP"), "new core");
  EXPECT_FALSE(Exists(app + L"core.dll"));
}

// The real updater killed from outside (ended by its id, as the task
// manager or a log-off ends it) at instants spread over one run of every
// action kind, then started again with the same command line and queue: the
// second start finishes the update as if nothing had happened.
class CutOffRun : public ShortcutScenario {
 protected:
  static constexpr int ZipEntries = 300, SweptFiles = 20;
  static std::wstring Numbered(const wchar_t* pattern, int i) {
    wchar_t name[64];
    swprintf(name, 64, pattern, i);
    return name;
  }
  struct TInstant {
    std::string Name;
    std::function<bool(const TScenario&)> Reached;  // polled; none: Delay after the start
    DWORD Delay = 0;
    bool bMainRunning = false;  // the updater first waits for the main program
    bool bCut = true;           // false: the run as it goes uncut, timed
  };
  struct TResult {
    std::string Name, Phase;
    DWORD KilledAfter = 0;
    size_t InstallerStarts = 0;
    int LeftRunning = 0;  // processes the killed updater left, resumed
    bool bPassed = false;
  };

  std::string NewVersion(const std::wstring& helper) {
    return ReadBytes(HelperPath(helper)) + "\r\nNEW VERSION";
  }

  static void PrintResult(const TResult& r) {
    printf("%-26s killed after %5lu ms (%s, %d left running): installer started %zu time(s), %s\n",
           r.Name.c_str(), static_cast<unsigned long>(r.KilledAfter), r.Phase.c_str(),
           r.LeftRunning, r.InstallerStarts, r.bPassed ? "finished" : "NOT FINISHED");
  }

  // Every process a row's updaters start, and theirs: none outlives the row
  // (nor the test binary, should it die), so nothing is left to hold the
  // test's output open.
  struct TJob {
    HANDLE Handle = CreateJobObjectW(nullptr, nullptr);
    TJob() {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(Handle, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
    ~TJob() {
      TerminateJobObject(Handle, 1);
      CloseHandle(Handle);
    }
  };

  // A kill that lands inside the updater's start of a program (after the
  // creation of its process, whose first thread starts suspended, before the
  // resumption) leaves that process suspended for good, its image file held:
  // the next run would wait for that file for ever. Every process of the job
  // is resumed, which finishes that start as the killed updater would have
  // (a process already running is left as it is). Gives how many there were.
  static int ResumeStartsLeftSuspended(HANDLE job) {
    using TResume = LONG(NTAPI*)(HANDLE);
    const auto resume = reinterpret_cast<TResume>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtResumeProcess")));
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (!resume || snapshot == INVALID_HANDLE_VALUE) return 0;
    int inJob = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry)) {
      HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_SUSPEND_RESUME, FALSE,
                                   entry.th32ProcessID);
      BOOL bInJob = FALSE;
      if (process && IsProcessInJob(process, job, &bInJob) && bInJob) {
        resume(process);
        ++inJob;
      }
      if (process) CloseHandle(process);
    }
    CloseHandle(snapshot);
    return inJob;
  }

  // What stood on disk when the run was cut off.
  std::string Phase(const TScenario& s) {
    const std::wstring app = s.Path(L"App\\");
    const std::optional<TLinkProperties> link = ReadLink(UserDesktop + L"\\Velmor cut.lnk");
    int extracted = 0, swept = 0;
    for (int i = 0; i < ZipEntries; ++i) extracted += Exists(app + Numbered(L"data\\f%04d.txt", i));
    for (int i = 0; i < SweptFiles; ++i) swept += !Exists(app + Numbered(L"s%02d.dat.uTMP", i));
    const size_t starts = LogLines(app + L"setup.exe").size();
    std::string phase = std::string("links ") +
                        (link && link->Target == UpdaterPath() ? "at updater" : "at main") +
                        ", installer log " + std::to_string(starts) + ", zip " +
                        std::to_string(extracted) + "/" + std::to_string(ZipEntries) + ", swept " +
                        std::to_string(swept) + "/" + std::to_string(SweptFiles);
    return phase;
  }

  TResult RunInstant(const TInstant& instant) {
    SCOPED_TRACE(instant.Name);
    TResult result{instant.Name, "", 0, 0, 0, false};
    const int failedBefore = Failures();
    TScenario s(Utf8ToWide("cut_" + instant.Name));
    const std::wstring app = s.Path(L"App\\");
    const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
    s.File(L"App\\main.exe.uTMP", NewVersion(L"standin_main"));
    s.File(L"App\\setup.exe.uTMP", NewVersion(L"standin_installer"));
    s.File(L"App\\setup.exe.ms", "500");
    for (const wchar_t* name : {L"core.dll", L"res.dat", L"tool.exe"}) {
      s.File(std::wstring(L"App\\") + name, "old " + WideToUtf8(name));
      s.File(std::wstring(L"App\\") + name + L".uTMP", "new " + WideToUtf8(name));
    }
    std::vector<test::TTestEntry> entries;
    for (int i = 0; i < ZipEntries; ++i)
      entries.push_back({WideToUtf8(Numbered(L"data/f%04d.txt", i)), "entry " + std::to_string(i)});
    s.File(L"App\\data.zip.uTMP", test::BuildZip(entries));
    for (int i = 0; i < SweptFiles; ++i) {
      s.File(L"App\\" + Numbered(L"s%02d.dat", i), "old swept");
      s.File(L"App\\" + Numbered(L"s%02d.dat.uTMP", i), "new swept");
    }
    // The zip's entries land in the updater's current directory: App.
    s.File(L"queue.txt", Ansi(main + L"|0|mainexe|keeplink\r\n" + app + L"core.dll\r\n" + app +
                              L"setup.exe|2|nodelete\r\n" + app + L"res.dat\r\n" + app +
                              L"tool.exe|3|killexe\r\n" + app + L"data.zip|2|zip\r\n"));
    const TLinkProperties user = Rich(main, app), common = Rich(main, app);
    const std::wstring userLink = Place(UserDesktop, L"Velmor cut.lnk", user);
    const std::wstring commonLink = Place(CommonDesktop, L"Velmor cut (all users).lnk", common);
    const std::wstring arguments = Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt"));
    TProcess running;
    if (instant.bMainRunning)
      running = s.StartHelper(main);
    else
      TScenario::Stop(main);  // the relaunched main program logs and ends

    const TJob job;
    const auto run = [&](const std::wstring& directory) {
      return Start(L"\"" + UpdaterPath() + L"\" " + arguments, directory, job.Handle);
    };
    const DWORD start = GetTickCount();
    TProcess updater = run(app);
    if (instant.Reached) {
      while (!instant.Reached(s) && updater.IsRunning() && GetTickCount() - start < 30000) Sleep(2);
    }
    if (instant.bCut) {
      Sleep(instant.Delay);
      result.KilledAfter = GetTickCount() - start;
      // A machine slower or quicker than the clock rows assume: no cut to show.
      if (!instant.Reached && !updater.IsRunning()) {
        result.Phase = "ended before the kill";
        return result;
      }
      HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, updater.Id());
      EXPECT_TRUE(process != nullptr && TerminateProcess(process, 9));
      if (process) CloseHandle(process);
      EXPECT_EQ(updater.Wait(20000), 9u);
      result.LeftRunning = ResumeStartsLeftSuspended(job.Handle);
    } else {
      EXPECT_EQ(updater.Wait(90000), 0u);
      result.KilledAfter = GetTickCount() - start;
    }
    result.Phase = Phase(s);
    if (instant.bMainRunning) {
      TScenario::Stop(main);
      EXPECT_EQ(running.Wait(20000), 0u);
    }

    if (instant.bCut) {
      EXPECT_EQ(run(app).Wait(90000), 0u);
    }

    EXPECT_EQ(ReadBytes(main), NewVersion(L"standin_main"));
    EXPECT_EQ(ReadBytes(app + L"setup.exe"), NewVersion(L"standin_installer"));
    for (const wchar_t* name : {L"core.dll", L"res.dat", L"tool.exe"})
      EXPECT_EQ(ReadBytes(app + name), "new " + WideToUtf8(name)) << WideToUtf8(name);
    for (int i = 0; i < ZipEntries; ++i)
      EXPECT_EQ(ReadBytes(app + Numbered(L"data\\f%04d.txt", i)), "entry " + std::to_string(i))
          << i;
    EXPECT_FALSE(Exists(app + L"data.zip"));
    for (int i = 0; i < SweptFiles; ++i)
      EXPECT_EQ(ReadBytes(app + Numbered(L"s%02d.dat", i)), "new swept") << i;
    // Nothing staged or stepped aside is left, nor the run's record.
    for (const std::wstring& pattern : {app + L"*.uTMP", app + L"*.uOLD*", app + L"data\\*.uTMP",
                                        app + L"data\\*.uZIP", RecordDirectory() + L"*.run"}) {
      WIN32_FIND_DATAW found;
      HANDLE search = FindFirstFileW(pattern.c_str(), &found);
      EXPECT_EQ(search, INVALID_HANDLE_VALUE)
          << WideToUtf8(pattern) << ": " << WideToUtf8(found.cFileName);
      if (search != INVALID_HANDLE_VALUE) FindClose(search);
    }
    ExpectOnlyTargetDiffers(userLink, main, user);
    ExpectOnlyTargetDiffers(commonLink, main, common);
    for (const std::string& line : LogLines(app + L"setup.exe"))
      result.InstallerStarts += line != "done";
    EXPECT_GE(result.InstallerStarts, 1u);
    EXPECT_LE(result.InstallerStarts, 2u);
    result.bPassed = Failures() == failedBefore;
    return result;
  }

  static int Failures() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
  // Where the elevated updater keeps its records (Wine runs it elevated).
  static std::wstring RecordDirectory() {
    wchar_t data[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, data);
    return std::wstring(data) + L"\\VelmorUpdater\\";
  }
};

// The instants that wait for a step of the run, a test each, so that they
// spread over the suite's shards.
class CutOffRunStep : public CutOffRun, public ::testing::WithParamInterface<int> {
 public:
  static constexpr int SteppedCount = 12;

 protected:
  std::vector<TInstant> SteppedInstants() {
    const auto exists = [](const std::wstring& relative) {
      return [relative](const TScenario& s) { return Exists(s.Path(relative)); };
    };
    const auto gone = [](const std::wstring& relative) {
      return [relative](const TScenario& s) { return !Exists(s.Path(relative)); };
    };
    const auto linksAtUpdater = [this](const TScenario&) {
      const std::optional<TLinkProperties> link =
          ReadLink(CommonDesktop + L"\\Velmor cut (all users).lnk");
      return link && link->Target == UpdaterPath();
    };
    std::vector<TInstant> instants = {
        {"start_wait", nullptr, 600, true},
        {"keep_links_first_desktop", linksAtUpdater, 0},
        {"main_program_replaced", gone(L"App\\main.exe.uTMP"), 0},
        {"installer_started", exists(L"App\\setup.exe.log"), 0},
        {"installer_wait", exists(L"App\\setup.exe.log"), 400},
        {"after_installer", exists(L"App\\res.dat.uTMP") /*never false*/, 0},
        {"zip_moved", gone(L"App\\data.zip.uTMP"), 0},
        {"extraction_begun", exists(L"App\\data\\f0000.txt"), 0},
        {"extraction_half", exists(L"App\\data\\f0150.txt"), 0},
        {"sweep_begun", gone(L"App\\s00.dat.uTMP"), 0},
        {"sweep_half", gone(L"App\\s10.dat.uTMP"), 0},
        {"sweep_end", gone(L"App\\s19.dat.uTMP"), 0},
    };
    instants[5].Reached = gone(L"App\\res.dat.uTMP");
    return instants;
  }
};

TEST_P(CutOffRunStep, KilledAtAStepOfTheRunTheNextStartFinishesIt) {
  const std::vector<TInstant> instants = SteppedInstants();
  ASSERT_EQ(instants.size(), static_cast<size_t>(SteppedCount));
  const TResult result = RunInstant(instants[static_cast<size_t>(GetParam())]);
  PrintResult(result);
  // Every one of them cuts: the polled ones kill whatever they find, and the
  // first waits on the running main program.
  EXPECT_NE(result.Phase, "ended before the kill");
}

INSTANTIATE_TEST_SUITE_P(Steps, CutOffRunStep, ::testing::Range(0, CutOffRunStep::SteppedCount));

TEST_F(CutOffRun, KilledAtInstantsSpreadOverTheRunTheNextStartFinishesIt) {
  // By the clock, spread over the length of a run that is not cut off: the
  // shorter of two, as the first start of a Wine session pays for its
  // start-up (seen: 2.1 s against 1.4 s), and a kill past the end cuts nothing.
  std::vector<TResult> results = {RunInstant({"not_cut_off", nullptr, 0, false, false}),
                                  RunInstant({"not_cut_off_again", nullptr, 0, false, false})};
  ASSERT_TRUE(results[0].bPassed && results[1].bPassed);
  const DWORD length = std::min(results[0].KilledAfter, results[1].KilledAfter);
  for (DWORD i = 1; i <= 9; ++i)
    results.push_back(
        RunInstant({"at_" + std::to_string(i) + "_twelfths", nullptr, length * i / 12}));
  for (const TResult& r : results) PrintResult(r);
  // A loaded machine runs a start up to a third quicker than its reference
  // (seen: 1.1 s against 1.7 s), so the last instants may fall past the end;
  // two thirds of them must cut, and every cut one is finished.
  const auto cut = std::count_if(results.begin() + 2, results.end(), [](const TResult& r) {
    return r.Phase != "ended before the kill";
  });
  EXPECT_GE(cut, 6);
}

TEST_F(CutOffRun, AStartWithoutArgumentsInformsDuringARunAndAfterACutPointsTheShortcutsBack) {
  TScenario s(L"cut_no_arguments");
  const std::wstring app = s.Path(L"App\\");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  s.File(L"App\\main.exe.uTMP", NewVersion(L"standin_main"));
  s.File(L"App\\setup.exe.uTMP", NewVersion(L"standin_installer"));
  // Long enough to outlast the look at the message on a loaded machine: the
  // cut (a logoff) ends the installer with the run.
  s.File(L"App\\setup.exe.ms", "60000");
  TScenario::Stop(main);  // started, it logs and ends
  s.File(L"queue.txt",
         Ansi(main + L"|0|mainexe|keeplink|norestart\r\n" + app + L"setup.exe|2|nodelete\r\n"));
  const TLinkProperties user = Rich(main, app), common = Rich(main, app);
  const std::wstring userLink = Place(UserDesktop, L"Velmor cut.lnk", user);
  const std::wstring commonLink = Place(CommonDesktop, L"Velmor cut (all users).lnk", common);
  const std::wstring arguments = Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt"));
  const auto boxOf = [&](const TProcess& updater) {
    TProcess reader = s.StartBoxReader(updater, 5000);
    reader.Wait(20000);
    const std::string text = ReadBytes(s.Path(L"box.txt"));
    return text.substr(0, text.find('\n'));
  };

  const TJob cut;
  TProcess updater = Start(L"\"" + UpdaterPath() + L"\" " + arguments, s.Root(), cut.Handle);
  ASSERT_TRUE(WaitForFile(app + L"setup.exe.log", 30000));
  // While the run goes on: the information message, nothing else.
  TProcess informed = s.StartUpdater(L"");
  EXPECT_EQ(boxOf(informed), WideToUtf8(L"软件更新"));
  EXPECT_EQ(informed.Wait(20000), 0u);
  ExpectOnlyTargetDiffers(userLink, UpdaterPath(), user);
  ExpectOnlyTargetDiffers(commonLink, UpdaterPath(), common);

  ASSERT_TRUE(TerminateJobObject(cut.Handle, 9));
  EXPECT_EQ(updater.Wait(20000), 9u);
  s.File(L"App\\setup.exe.ms", "300");
  const size_t mainStarts = LogLines(main).size();

  // Cut off, the run is in progress no more: the start without arguments
  // finishes it from its record (the installer, started but never seen to
  // end, runs again), the shortcuts go back and the program they pointed at
  // starts, with no message.
  TProcess finishing = s.StartUpdater(L"");
  EXPECT_EQ(boxOf(finishing), "");
  EXPECT_EQ(finishing.Wait(90000), 0u);
  EXPECT_EQ(ReadBytes(main), NewVersion(L"standin_main"));
  EXPECT_EQ(ReadBytes(app + L"setup.exe"), NewVersion(L"standin_installer"));
  size_t installerStarts = 0;
  for (const std::string& line : LogLines(app + L"setup.exe")) installerStarts += line != "done";
  EXPECT_EQ(installerStarts, 2u);
  ExpectOnlyTargetDiffers(userLink, main, user);
  ExpectOnlyTargetDiffers(commonLink, main, common);
  for (int i = 0; i < 100 && LogLines(main).size() == mainStarts; ++i) Sleep(50);
  EXPECT_EQ(LogLines(main).size(), mainStarts + 1);
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((RecordDirectory() + L"*.run").c_str(), &found);
  EXPECT_EQ(search, INVALID_HANDLE_VALUE);
  if (search != INVALID_HANDLE_VALUE) FindClose(search);
}

TEST_F(ShortcutScenario, ReferrerModeCopiesNextToTheTargetsOnBothDesktops) {
  TScenario s(L"shortcut_referrer");
  // A copy of the updater of its own: the file to hand out lies beside it.
  const std::wstring updater = s.Helper(L"VelmorUpdater", L"Velmor\\VelmorUpdater.exe");
  s.File(L"Velmor\\extra.dat", "top extra");
  s.File(L"Velmor\\sub\\extra.dat", "sub extra");
  s.File(L"A\\velmorref.exe", "a");
  s.File(L"A\\sub\\keep.txt", "");
  s.File(L"B\\VELMORREF.exe", "b");
  s.File(L"C\\other.exe", "c");
  Place(UserDesktop, L"Velmor referrer A.lnk", Rich(s.Path(L"A\\velmorref.exe"), s.Path(L"A\\")));
  Place(CommonDesktop, L"Velmor referrer B.lnk", Rich(s.Path(L"B\\VELMORREF.exe"), s.Path(L"B\\")));
  Place(UserDesktop, L"Velmor referrer C.lnk", Rich(s.Path(L"C\\other.exe"), s.Path(L"C\\")));

  const std::wstring program = L"D:\\Elsewhere\\VelmorRef.EXE";
  EXPECT_EQ(Start(Quoted(updater) + L" referrer " + program + L" extra.dat", s.Root()).Wait(60000),
            0u);
  EXPECT_EQ(ReadBytes(s.Path(L"A\\extra.dat")), "top extra");
  EXPECT_EQ(ReadBytes(s.Path(L"B\\extra.dat")), "top extra");
  EXPECT_FALSE(Exists(s.Path(L"C\\extra.dat")));

  EXPECT_EQ(
      Start(Quoted(updater) + L" referrer " + program + L" sub\\extra.dat", s.Root()).Wait(60000),
      0u);
  EXPECT_EQ(ReadBytes(s.Path(L"A\\sub\\extra.dat")), "sub extra");
  EXPECT_FALSE(Exists(s.Path(L"B\\sub")));
  EXPECT_FALSE(Exists(s.Path(L"C\\sub")));
}

}  // namespace
}  // namespace velmor::wine
