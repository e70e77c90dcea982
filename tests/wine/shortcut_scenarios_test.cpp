// The desktop shortcuts under Wine: real .lnk files on the Wine user's and
// the public desktop, read and written by the shell's own link object, and
// the real VelmorUpdater.exe working on them.
#include <gtest/gtest.h>

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <optional>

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
  s.File(L"queue.txt",
         Ansi(app + L"core.dll\r\n" + main + L"|0|mainexe|keeplink|norestart\r\n"));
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
    s.File(L"queue.txt", Ansi(main + L"|0|mainexe|keeplink|restart\r\n" + app + c.ErrorLine +
                              app + L"core.dll\r\n"));
    const TLinkProperties user = Rich(main, app), common = Rich(main, app);
    const std::wstring userLink = Place(UserDesktop, L"Velmor error.lnk", user);
    const std::wstring commonLink = Place(CommonDesktop, L"Velmor error (all users).lnk", common);
    Own(UserDesktop, L"Velmor error tool.lnk.bak");

    TProcess updater = s.StartUpdater(Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt")));
    const std::wstring box = s.Path(L"box.txt");
    TProcess reader = Start(Quoted(HelperPath(L"box_reader")) + L" " + Quoted(box) + L" " +
                                std::to_wstring(updater.Id()) + L" 30000",
                            s.Root());
    EXPECT_EQ(reader.Wait(60000), 0u);
    EXPECT_EQ(updater.Wait(60000), 1u);

    const std::string report = ReadBytes(box);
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
      if (!number.empty() && number.size() <= 3 && number.find_first_not_of(L"0123456789") == std::wstring::npos)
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
  const std::wstring box = s.Path(L"box.txt");
  TProcess reader = Start(Quoted(HelperPath(L"box_reader")) + L" " + Quoted(box) + L" " +
                              std::to_wstring(updater.Id()) + L" 30000",
                          s.Root());
  EXPECT_EQ(reader.Wait(60000), 0u);
  EXPECT_EQ(updater.Wait(60000), 1u);

  const std::string report = ReadBytes(box);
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
  EXPECT_EQ(Start(Quoted(updater) + L" referrer " + program + L" extra.dat", s.Root()).Wait(60000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"A\\extra.dat")), "top extra");
  EXPECT_EQ(ReadBytes(s.Path(L"B\\extra.dat")), "top extra");
  EXPECT_FALSE(Exists(s.Path(L"C\\extra.dat")));

  EXPECT_EQ(Start(Quoted(updater) + L" referrer " + program + L" sub\\extra.dat", s.Root()).Wait(60000), 0u);
  EXPECT_EQ(ReadBytes(s.Path(L"A\\sub\\extra.dat")), "sub extra");
  EXPECT_FALSE(Exists(s.Path(L"B\\sub")));
  EXPECT_FALSE(Exists(s.Path(L"C\\sub")));
}

}  // namespace
}  // namespace velmor::wine
