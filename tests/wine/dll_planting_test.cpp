// DLLs planted beside the updater, under the name of every DLL its runs
// load (as Wine's loader trace, WINEDEBUG=+loaddll, lists them for each
// mode): none may ever be loaded, in any mode, in a run that makes shortcuts
// and shows boxes.
#include <gtest/gtest.h>

#include <shlobj.h>

#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

// Loaded once the program runs: found by the DLL search, which the program
// restricts to the system directory before anything else. Wine looks at a
// DLL beside the program first for these when told "native, then builtin",
// as Windows does for a DLL that is not a known one.
const wchar_t* const LoadedAtRunTime[] = {L"uxtheme", L"comctl32"};
// Loaded with the program's own imports, before its entry point: Windows
// maps these from its known DLLs (the system directory) whatever lies
// beside the program. Wine has no known DLLs; told "builtin" for these, it
// does the same, so that the planted copies stand there without effect.
const wchar_t* const LoadedAtStartUp[] = {
    L"advapi32", L"combase", L"gdi32",   L"imm32",    L"msvcrt", L"ole32",   L"rpcrt4", L"sechost",
    L"shcore",   L"shell32", L"shlwapi", L"ucrtbase", L"user32", L"version", L"win32u", L"zlib1"};

std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The load order Wine gives the planted updater's runs, in Wine's own
// per-program settings (keyed by the program's file name, so that no other
// program's runs change), removed afterwards.
constexpr wchar_t PlantedName[] = L"VelmorPlanted.exe";
const std::wstring OrderKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + PlantedName;

class TLoadOrder {
 public:
  TLoadOrder() {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (OrderKey + L"\\DllOverrides").c_str(), 0, nullptr,
                              0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const auto set = [&](const wchar_t* dll, const std::wstring& order) {
      RegSetValueExW(key, dll, 0, REG_SZ, reinterpret_cast<const BYTE*>(order.c_str()),
                     static_cast<DWORD>((order.size() + 1) * sizeof(wchar_t)));
    };
    for (const wchar_t* dll : LoadedAtRunTime) set(dll, L"native,builtin");
    for (const wchar_t* dll : LoadedAtStartUp) set(dll, L"builtin");
    RegCloseKey(key);
  }
  ~TLoadOrder() { RegDeleteTreeW(HKEY_CURRENT_USER, OrderKey.c_str()); }
};

class DllPlanting : public ::testing::Test {
 protected:
  DllPlanting() : Scenario(L"dll_planting") {
    Updater = Scenario.Helper(L"VelmorUpdater", std::wstring(L"Velmor\\") + PlantedName);
    const std::wstring planted = BuildDirectory() + L"\\planted_dll.dll";
    for (const wchar_t* dll : LoadedAtRunTime) Plant(planted, dll);
    for (const wchar_t* dll : LoadedAtStartUp) Plant(planted, dll);
  }
  void Plant(const std::wstring& planted, const wchar_t* dll) {
    const std::wstring at = Scenario.Path(L"Velmor\\") + dll + L".dll";
    EXPECT_TRUE(CopyFileW(planted.c_str(), at.c_str(), FALSE)) << WideToUtf8(at);
    Planted.push_back(at);
  }
  // The planted DLLs that were loaded.
  std::vector<std::string> Loaded() const {
    std::vector<std::string> loaded;
    for (const std::wstring& dll : Planted)
      if (Exists(dll + L".loaded")) loaded.push_back(WideToUtf8(dll));
    return loaded;
  }
  // Runs the planted updater with arguments; a box it shows is read and
  // closed. Gives the box's caption, or "" when none came.
  std::string Run(const std::wstring& arguments, bool bBox, DWORD exitCode = 0) {
    TProcess updater = Start(Quoted(Updater) + L" " + arguments, Scenario.Root());
    std::string caption;
    if (bBox) {
      TProcess reader = Scenario.StartBoxReader(updater, 20000);
      EXPECT_EQ(reader.Wait(30000), 0u);
      const std::string text = ReadBytes(Scenario.Path(L"box.txt"));
      caption = text.substr(0, text.find('\n'));
    }
    EXPECT_EQ(updater.Wait(60000), exitCode) << WideToUtf8(arguments);
    return caption;
  }

  TLoadOrder Order;
  TScenario Scenario;
  std::wstring Updater;
  std::vector<std::wstring> Planted;
};

TEST_F(DllPlanting, NoPlantedDllIsLoadedInAnyMode) {
  TScenario& s = Scenario;
  const std::wstring app = s.Path(L"App\\");
  const std::wstring main = s.Helper(L"standin_main", L"App\\main.exe");
  s.File(L"App\\main.exe.stop", "");
  s.File(L"App\\tool.exe.uTMP", "new tool");
  s.File(L"App\\bad.zip.uTMP", "not a zip");
  s.File(L"Velmor\\extra.dat", "extra");
  // The desktop shortcut is made by the run and found by the referrer mode.
  wchar_t desktop[MAX_PATH] = {};
  SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE);
  const std::wstring link = std::wstring(desktop) + L"\\Velmor planted tool.lnk";
  DeleteFileW(link.c_str());
  s.File(L"queue.txt",
         WideToUtf8(app + L"tool.exe|1|Velmor planted tool.lnk\r\n" + app + L"bad.zip|2|zip\r\n"));
  // Outside the main program's directory, so that the first run's sweep
  // leaves it for the last one.
  s.File(L"Other\\copied.exe.uTMP", "new copied");
  s.File(L"error.txt", WideToUtf8(s.Path(L"Other\\copied.exe|1|exerandom\r\n")));

  EXPECT_EQ(Run(L"", true), WideToUtf8(L"软件更新"));
  EXPECT_EQ(Run(L"SpecifyKiller nothing-runs-so.exe", false), "");
  // The zip line's box, then the shortcut to the tool.
  EXPECT_EQ(Run(Quoted(main) + L" 0 " + Quoted(s.Path(L"queue.txt")), true), "VelmorPlanted");
  EXPECT_TRUE(Exists(link));
  EXPECT_EQ(Run(L"referrer tool.exe extra.dat", false), "");
  EXPECT_EQ(ReadBytes(app + L"extra.dat"), "extra");
  EXPECT_EQ(Run(Quoted(main) + L" 2 " + Quoted(s.Path(L"error.txt")), true, 1u),
            "Application Error");
  // Long enough for the progress window, which loads the common controls.
  s.Helper(L"standin_installer", L"App\\slow.exe.uTMP");
  s.File(L"App\\slow.exe.ms", "2500");
  s.File(L"progress.txt",
         WideToUtf8(app + L"slow.exe|2|nodelete\r\nVelmor planted|6|progress\r\n"));
  EXPECT_EQ(Run(Quoted(main) + L" 2 " + Quoted(s.Path(L"progress.txt")), false), "");
  EXPECT_NE(ReadBytes(app + L"slow.exe.log").find("done"), std::string::npos);
  DeleteFileW(link.c_str());

  EXPECT_EQ(Loaded(), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmor::wine
