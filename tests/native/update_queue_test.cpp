// The queue writer for applications: what it refuses, and that what it
// writes is what the updater reads as meant, checked with the updater's own
// queue and command-line code. Its files are real files in a directory of
// the test's own.
#include "velmor/update_queue.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/command_line.h"
#include "app/run_arguments.h"
#include "tests/native/test_support.h"
#include "tools/velmor_queue/queue_report.h"

namespace velmor {
namespace {

using queue::TFinishMode;
using queue::TInstallerKind;
using queue::TUpdateQueue;
using queue::TUpdateQueueError;

// Copies unit by unit, with no decoding. Where wchar_t has 32 bits, a character above U+FFFF would
// be cut to its low half, so the texts passed here have to stay at or below U+FFFF.
std::u16string U16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }
std::string A(const std::wstring& ascii) { return std::string(ascii.begin(), ascii.end()); }

// Windows takes the wide path; elsewhere its UTF-8 bytes are the name.
std::filesystem::path FsPath(const std::wstring& path) {
#ifdef _WIN32
  return path;
#else
  return queue::detail::Utf8(path);
#endif
}

// Gives each test a directory of its own and removes it afterwards. Dir is declared last but has
// an initializer, so it holds its value before the constructor's body uses it.
class UpdateQueue : public TFakeTest {
 protected:
  UpdateQueue() {
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
  }
  ~UpdateQueue() override {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  std::wstring Path(const std::wstring& name) const {
    return Dir.wstring() + wchar_t(std::filesystem::path::preferred_separator) + name;
  }
  // What an application downloaded, staged under the name the updater looks for.
  std::wstring StageFile(const std::wstring& name, const std::string& content = "new") {
    // The stream is a temporary and closes at the end of this statement, so the content is written
    // out before the path goes back. The caller gets the path without the suffix, and no file is
    // made there: for core.dll only core.dll.uTMP is created.
    std::ofstream(FsPath(Path(name) + TUpdateQueue::StagedSuffix), std::ios::binary) << content;
    return Path(name);
  }
  bool Exists(const std::wstring& path) const { return std::filesystem::exists(FsPath(path)); }

  // One directory per test and run: ctest runs the tests side by side, and
  // the native and sanitizer trees run the same tests.
  const std::filesystem::path Dir =
      std::filesystem::temp_directory_path() /
      (std::string("velmor-writer-") +
       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
};

// Turns a refusal into its text. Only the writer's own error type is caught; another exception
// leaves and fails the test. When the call goes through, the returned text holds none of the
// reasons looked for, so the search for one fails and the output shows that nothing was refused.
std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const TUpdateQueueError& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST_F(UpdateQueue, RefusesEveryLineThatWouldFailOnTheUsersMachineAndSaysWhy) {
  for (const wchar_t* name : {L"main.exe", L"a.dll", L"setup.msi", L"s.exe", L"t.exe", L"d.zip",
                              L"tool.exe", L"helper.exe"})
    StageFile(name);
  std::filesystem::create_directories(Dir / L"dir.dll.uTMP");
  std::ofstream(Dir / L"inplace.exe") << "already there";
  const std::wstring main = Path(L"main.exe"), queuePath = Path(L"q.txt");
  struct TCase {
    const char* What;
    std::function<void(TUpdateQueue&)> Call;
    std::string Reason;  // a part of the message
  } cases[] = {
      {"empty path", [](TUpdateQueue& q) { q.AddReplacement(L""); }, "is empty"},
      {"bar in a path", [&](TUpdateQueue& q) { q.AddReplacement(Path(L"a|b.dll")); }, "\"|\""},
      {"line feed in a path", [&](TUpdateQueue& q) { q.AddReplacement(Path(L"a.dll\nC:\\b.dll")); },
       "a line end"},
      {"blank at the end", [&](TUpdateQueue& q) { q.AddReplacement(Path(L"a.dll ")); },
       "blanks at an end"},
      {"not in the code page", [&](TUpdateQueue& q) { q.AddReplacement(Path(L"\u4F60.dll")); },
       "not in the ANSI code page"},
      {"never staged", [&](TUpdateQueue& q) { q.AddReplacement(Path(L"b.dll")); },
       "nothing is staged for"},
      {"a directory staged", [&](TUpdateQueue& q) { q.AddReplacement(Path(L"dir.dll")); },
       "a directory"},
      {"kill then replace never staged", [&](TUpdateQueue& q) { q.AddKill(Path(L"tray.exe")); },
       "nothing is staged for"},
      {"sfx after a move, only a program in place",
       [&](TUpdateQueue& q) {
         q.AddInstaller(Path(L"inplace.exe"), TInstallerKind::ikSfxAfterMove);
       },
       "nothing is staged for"},
      {"installer neither staged nor in place",
       [&](TUpdateQueue& q) { q.AddInstaller(Path(L"gone.exe")); }, "no file is at the path"},
      {"installer not .exe", [&](TUpdateQueue& q) { q.AddInstaller(Path(L"setup.msi")); },
       "does not end in .exe: the updater cannot start it"},
      {"installer a command script", [&](TUpdateQueue& q) { q.AddInstaller(Path(L"setup.cmd")); },
       "would delete a plain installer's before it runs"},
      {"installer .exe only in a directory",
       [&](TUpdateQueue& q) { q.AddInstaller(Path(L"App.exe\\setup")); }, "does not end in .exe"},
      {"bar in parameters",
       [&](TUpdateQueue& q) { q.AddInstallerWithParameters(Path(L"s.exe"), L"/a|b"); }, "\"|\""},
      {"shortcut not .lnk",
       [&](TUpdateQueue& q) { q.AddShortcut(Path(L"t.exe"), L"Tool.lnk.bak"); }, ".lnk"},
      {"shortcut .lnk only in a directory",
       [&](TUpdateQueue& q) { q.AddDatedCopy(Path(L"t.exe"), L"C:\\dir.lnk\\T"); }, ".lnk"},
      {"a queue without lines", [&](TUpdateQueue& q) { q.Write(queuePath); }, "no lines"},
      {"queue path 0", [](TUpdateQueue& q) { q.UpdaterArguments(L"0", TFinishMode::fmRestart); },
       "not a full path"},
      {"relative queue path",
       [](TUpdateQueue& q) { q.UpdaterArguments(L"Temp\\q.txt", TFinishMode::fmRestart); },
       "not a full path"},
      {"relaunch arguments with a quote",
       [](TUpdateQueue& q) {
         q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart, L"--name \"my file\"");
       },
       "no escape"},
      {"relaunch arguments ending in 2",
       [](TUpdateQueue& q) {
         q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart, L"--port2");
       },
       "end in 1 or 2"},
      {"relaunch arguments outside the code page",
       [](TUpdateQueue& q) {
         q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart, L"--name \u4F60");
       },
       "ANSI code page"},
      {"relaunch arguments without a restart",
       [](TUpdateQueue& q) { q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmNoRestart, L"-x"); },
       "only with the finish mode restart"},
      {"report with a blank at the end", [&](TUpdateQueue& q) { q.SetReport(Path(L"r.log ")); },
       "blanks at an end"},
      {"report on a staged file", [&](TUpdateQueue& q) { q.SetReport(Path(L"a.dll.UTMP")); },
       "names a staged file"},
      {"report on the queue",
       [&](TUpdateQueue& q) {
         q.SetReport(L"C:\\Q.TXT");
         q.UpdaterArguments(L"C:\\q.txt", TFinishMode::fmRestart);
       },
       "names the queue file"},
      {"report on the queue it writes",
       [&](TUpdateQueue& q) {
         q.AddReplacement(Path(L"a.dll"));
         q.SetReport(queuePath);
         q.Write(queuePath);
       },
       "names the queue file"},
      {"report on a replaced file",
       [&](TUpdateQueue& q) {
         q.SetReport(Path(L"A.DLL"));
         q.AddReplacement(Path(L"a.dll"));
         q.Text();
       },
       "names a file the update replaces"},
      {"progress without a title", [](TUpdateQueue& q) { q.ShowProgress(L""); }, "is empty"},
      {"bar in the progress title", [](TUpdateQueue& q) { q.ShowProgress(L"Editor|2"); }, "\"|\""},
      {"progress title not in the code page",
       [](TUpdateQueue& q) {
         q.ShowProgress(L"\u7F16\u8F91\u5668");
         q.Text();
       },
       "not in the ANSI code page"},
      {"report on the main program",
       [&](TUpdateQueue& q) {
         q.SetReport(main);
         q.Text();
       },
       "names a file the update replaces"},
  };
  for (const TCase& c : cases) {
    TUpdateQueue q(main);
    EXPECT_NE(MessageOf([&] { c.Call(q); }).find(c.Reason), std::string::npos)
        << c.What << ": " << MessageOf([&] { c.Call(q); });
  }
  EXPECT_THROW(TUpdateQueue(L"C:\\A+B\\main.exe"), TUpdateQueueError);
  EXPECT_THROW(TUpdateQueue(L"C:\\App\\\"main.exe"), TUpdateQueueError);
  EXPECT_FALSE(Exists(queuePath));
  // The main program line needs the main program's staged file too.
  TUpdateQueue unstaged(Path(L"other.exe"));
  EXPECT_NE(MessageOf([&] { unstaged.AddMainProgram(); }).find("nothing is staged"),
            std::string::npos);
}

TEST_F(UpdateQueue, EveryLineItWritesIsCleanAndGetsTheActionItWasWrittenFor) {
  for (const wchar_t* name :
       {L"main.exe", L"caf\u00E9.dll", L"setup.exe", L"keep.EXE", L"data.exe", L"data2.exe",
        L"s.exe", L"d.zip", L"d2.zip", L"helper.exe", L"tool.exe"})
    StageFile(name);
  TUpdateQueue q(Path(L"main.exe"));
  q.AddMainProgram({true, true, TFinishMode::fmNoRestart});
  q.AddReplacement(Path(L"caf\u00E9.dll"));
  q.AddInstaller(Path(L"setup.exe"));
  q.AddInstaller(Path(L"keep.EXE"), TInstallerKind::ikInstallerKept);
  q.AddInstaller(Path(L"data.exe"), TInstallerKind::ikSfx);
  q.AddInstaller(Path(L"data2.exe"), TInstallerKind::ikSfxAfterMove);
  q.AddInstallerWithParameters(Path(L"s.exe"), L" /S /D=C:\\x ");
  q.AddZipArchive(Path(L"d.zip"));
  q.AddZipArchive(Path(L"d2.zip"), true);
  q.AddKill(Path(L"helper.exe"));
  q.AddKill(Path(L"tray.exe"), false);  // kills only: nothing staged
  q.AddDelete(Path(L"old.dll"));
  q.AddShortcut(Path(L"tool.exe"), L"Tool.lnk");
  q.AddDatedCopy(Path(L"tool.exe"), L"Tool copy.LNK");
  q.SetReport(Path(L"tray.exe.log"));
  q.ShowProgress(L"Velmor \u00C9diteur");
  const std::string text = q.Text();
  EXPECT_EQ(text.rfind(A(Path(L"main.exe")) + "|0|mainexe|keeplink|norestart\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("caf\xE9.dll\r\n"), std::string::npos);  // in code page 1252

  checker::TRunContext context;
  context.MainProgramPath = U16(Path(L"main.exe"));
  context.WorkingDirectory = U16(Dir.wstring());
  const checker::TQueueReport report = checker::ExplainQueue(text, context);
  EXPECT_TRUE(report.Findings.empty())
      << U8(report.Findings.empty() ? u"" : report.Findings[0].Message);
  std::vector<std::string> actions;
  for (const checker::TLineReport& line : report.Lines)
    actions.push_back(checker::ActionCode(*line.Action));
  EXPECT_EQ(actions,
            (std::vector<std::string>{
                "main-program-replacement", "plain-replacement", "installer", "installer-kept",
                "self-extracting-archive", "self-extracting-archive-after-a-successful-move",
                "installer-with-parameters", "zip-archive", "zip-archive", "kill-then-replace",
                "kill-only", "delete-file", "replacement-with-desktop-shortcut", "random-name-copy",
                "progress-window", "report"}));
  EXPECT_TRUE(
      text.ends_with("\r\nVelmor \xC9"
                     "diteur|6|progress\r\n" +
                     A(Path(L"tray.exe.log")) + "|6|report\r\n"))
      << text;
  EXPECT_EQ(report.FinishMode, fmNoRestart);
}

// The all-or-nothing line comes last and the checker reads it as the
// updater does; an installer before file lines is what it warns of.
TEST_F(UpdateQueue, AllOrNothingIsOneLineAtTheEndThatTheCheckerAgreesWith) {
  for (const wchar_t* name : {L"main.exe", L"a.dll", L"setup.exe"}) StageFile(name);
  checker::TRunContext context;
  context.MainProgramPath = U16(Path(L"main.exe"));
  for (const bool bInstallerFirst : {false, true}) {
    TUpdateQueue q(Path(L"main.exe"));
    if (bInstallerFirst) q.AddInstaller(Path(L"setup.exe"));
    q.AddMainProgram();
    q.AddReplacement(Path(L"a.dll"));
    if (!bInstallerFirst) q.AddInstaller(Path(L"setup.exe"));
    q.SetReport(Path(L"run.log"));
    q.SetAllOrNothing();
    const std::string text = q.Text();
    EXPECT_TRUE(text.ends_with("|6|report\r\n*|6|allornothing\r\n")) << text;
    const checker::TQueueReport report = checker::ExplainQueue(text, context);
    EXPECT_EQ(checker::ActionCode(*report.Lines.back().Action), "all-or-nothing");
    std::vector<std::string> findings;
    for (const checker::TFinding& finding : report.Findings) findings.push_back(finding.Code);
    EXPECT_EQ(findings, bInstallerFirst ? std::vector<std::string>{"all-or-nothing-program-first"}
                                        : std::vector<std::string>{});
  }
}

// Sends the writer's arguments through the updater's own splitting and reading. The paths hold
// blanks, so they survive only if quoted, and the relaunch arguments have to come back unit for
// unit: in the row with --a, the double blank, the tab and the outer blanks all count.
TEST_F(UpdateQueue, TheUpdaterReadsTheArgumentsItGivesAsMeant) {
  struct TCase {
    TFinishMode Mode;
    std::wstring Relaunch;
    int FinishMode;
  } cases[] = {
      {TFinishMode::fmRestart, L"", fmRestart},
      {TFinishMode::fmRestart, L"--updated", fmRestart},
      {TFinishMode::fmRestart, L"--profile work", fmRestart},
      {TFinishMode::fmRestart, L" --a  b\tc ", fmRestart},
      {TFinishMode::fmRestart, L"+x+ 3 --caf\u00E9", fmRestart},
      {TFinishMode::fmExternSetup, L"", fmExternSetup},
      {TFinishMode::fmNoRestart, L"", fmNoRestart},
  };
  for (const TCase& c : cases) {
    TUpdateQueue q(L"C:\\My App\\main.exe");
    const std::wstring line = q.UpdaterArguments(L"C:\\Temp\\my queue.txt", c.Mode, c.Relaunch);
    const std::vector<std::u16string> arguments =
        SplitCommandLine(u"VelmorUpdater.exe " + U16(line));
    EXPECT_EQ(RunModeOf(arguments), rmUpdateRun);
    EXPECT_EQ(QueueFilePathOf(arguments), u"C:\\Temp\\my queue.txt");
    EXPECT_EQ(arguments[0], u"C:\\My App\\main.exe");
    // FinishModeOf and RelaunchArgumentsOf read the same string, so neither may take the other's
    // part. In the row with +x+ the lone 3 has to stay among the arguments.
    EXPECT_EQ(FinishModeOf(ArgumentStringOf(arguments)), c.FinishMode) << U8(U16(c.Relaunch));
    EXPECT_EQ(RelaunchArgumentsOf(ArgumentStringOf(arguments)), U16(c.Relaunch));
    EXPECT_EQ(q.DefaultWorkingDirectory(), L"C:\\My App\\");
  }
}

// A stand-in for the system's conversions that keeps Windows' rules: the
// code pages below refuse any flag, UTF-8 and UTF-7 also a used-default
// pointer. The Unicode pages take every character but a lone surrogate,
// which becomes U+FFFD; the others know ASCII and best-fit an accented
// letter to its base letter unless told not to.
bool RefusesFlags(unsigned codePage) {
  // Both ranges include their ends. Page 42 and the two ranges take no flags and are not Unicode
  // pages, so best fit cannot be turned off there and a lost accent shows only when the bytes are
  // converted back.
  return codePage == 42 || codePage == 54936 || codePage == 65000 || codePage == 65001 ||
         (codePage >= 50220 && codePage <= 50229) || (codePage >= 57002 && codePage <= 57011);
}
bool IsUnicodePage(unsigned codePage) {
  return codePage == 54936 || codePage == 65000 || codePage == 65001;
}
// Follows the calling pattern of WideCharToMultiByte: size 0 asks for the length needed, and a
// result of 0 stands for failure. The whole output is built before size is looked at, so the
// asking call and the writing call agree.
int FakeToBytes(unsigned codePage, unsigned long flags, const wchar_t* text, int length,
                char* bytes, int size, const char* defaultChar, int* usedDefault) {
  constexpr unsigned long NoBestFit = 0x400;
  if (RefusesFlags(codePage) && flags != 0) return 0;
  if ((codePage == 65000 || codePage == 65001) && (defaultChar || usedDefault)) return 0;
  std::string out;
  for (int i = 0; i < length; ++i) {
    const wchar_t c = text[i];
    if (IsUnicodePage(codePage)) {
      const std::wstring one(1, c >= 0xD800 && c < 0xE000 ? wchar_t(0xFFFD) : c);
      // All three Unicode pages get UTF-8 bytes here, GB18030 and UTF-7 included, which is why one
      // expected value serves them all.
      out += queue::detail::Utf8(one);
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // For U+00E9 on page 1252 with the flag set, the output is ? and usedDefault becomes 1.
      // Without the flag it is e and usedDefault stays as it was, so the caller gets no sign of
      // the loss.
      const bool bBestFit = c == 0xE9 && !(flags & NoBestFit);
      out += bBestFit ? 'e' : '?';
      if (!bBestFit && usedDefault) *usedDefault = 1;
    }
  }
  if (size == 0) return static_cast<int>(out.size());
  if (size < static_cast<int>(out.size())) return 0;
  std::copy(out.begin(), out.end(), bytes);
  return static_cast<int>(out.size());
}
int FakeToText(unsigned codePage, unsigned long flags, const char* bytes, int length, wchar_t* text,
               int size) {
  if (RefusesFlags(codePage) && flags != 0) return 0;
  std::wstring out;
  if (IsUnicodePage(codePage)) {
    const std::u16string decoded = FromUtf8(std::string(bytes, static_cast<std::size_t>(length)));
    out.assign(decoded.begin(), decoded.end());
  } else {
    // FakeToBytes writes nothing but ASCII for these pages, so widening each char gives back the
    // right character and its sign does not matter.
    for (int i = 0; i < length; ++i) out += static_cast<wchar_t>(bytes[i]);
  }
  if (size == 0) return static_cast<int>(out.size());
  std::copy(out.begin(), out.end(), text);
  return static_cast<int>(out.size());
}

TEST(UpdateQueueCodePage, ConvertsInEveryCodePageWithoutWhatItRefuses) {
  std::vector<unsigned> pages = {1252, 42, 54936, 65000, 65001};
  for (unsigned page = 50220; page <= 50229; ++page) pages.push_back(page);
  for (unsigned page = 57002; page <= 57011; ++page) pages.push_back(page);
  const std::wstring loneSurrogate(1, wchar_t(0xD800));
  for (unsigned page : pages) {
    using queue::detail::EncodeExactly;
    EXPECT_EQ(EncodeExactly(L"C:\\App\\a.dll", page, FakeToBytes, FakeToText), "C:\\App\\a.dll")
        << page;
    // Empty text converts to 0 bytes, which is also the value for failure, so it has to come out
    // as an empty string and not as nullopt.
    EXPECT_EQ(EncodeExactly(L"", page, FakeToBytes, FakeToText), "") << page;
    if (IsUnicodePage(page)) {
      EXPECT_EQ(EncodeExactly(L"caf\u00E9", page, FakeToBytes, FakeToText), "caf\xC3\xA9") << page;
      // The conversion succeeds, with U+FFFD in the surrogate's place; only the text converted
      // back, which differs from the input, gives the loss away.
      EXPECT_EQ(EncodeExactly(L"a" + loneSurrogate, page, FakeToBytes, FakeToText), std::nullopt)
          << page;
    } else {
      // Best-fitted where the page allows no flags, defaulted where it does.
      EXPECT_EQ(EncodeExactly(L"caf\u00E9", page, FakeToBytes, FakeToText), std::nullopt) << page;
      EXPECT_EQ(EncodeExactly(L"\u4F60", page, FakeToBytes, FakeToText), std::nullopt) << page;
    }
  }
}

#ifdef _WIN32
int SystemToBytes(unsigned codePage, unsigned long flags, const wchar_t* text, int length,
                  char* bytes, int size, const char* defaultChar, int* usedDefault) {
  return ::WideCharToMultiByte(codePage, flags, text, length, bytes, size, defaultChar,
                               usedDefault);
}
int SystemToText(unsigned codePage, unsigned long flags, const char* bytes, int length,
                 wchar_t* text, int size) {
  return ::MultiByteToWideChar(codePage, flags, bytes, length, text, size);
}

TEST(UpdateQueueCodePage, TheSystemsConversionTakesItInEachCodePage) {
  using queue::detail::EncodeExactly;
  EXPECT_EQ(EncodeExactly(L"caf\u00E9", 65001, SystemToBytes, SystemToText), "caf\xC3\xA9");
  // Wine 8 has no GB18030; Windows has.
  if (::IsValidCodePage(54936)) {
    EXPECT_EQ(EncodeExactly(L"\u4F60", 54936, SystemToBytes, SystemToText), "\xC4\xE3");
  }
  EXPECT_EQ(EncodeExactly(L"caf\u00E9", 1252, SystemToBytes, SystemToText), "caf\xE9");
  EXPECT_EQ(EncodeExactly(L"\u4F60", 1252, SystemToBytes, SystemToText), std::nullopt);
  EXPECT_EQ(EncodeExactly(L"\u0101", 1252, SystemToBytes, SystemToText), std::nullopt);  // ā -> a
  EXPECT_EQ(EncodeExactly(L"\u4F60", 936, SystemToBytes, SystemToText), "\xC4\xE3");
}
#endif

TEST_F(UpdateQueue, AFailedStageNamesBothFilesAndTheErrorAndLeavesNothingStaged) {
  const std::wstring destination = StageFile(L"core.dll", "left over");  // an earlier attempt
  TUpdateQueue q(Path(L"main.exe"));
  const std::string message = MessageOf([&] { q.Stage(Path(L"missing.dll"), destination); });
  EXPECT_NE(message.find("\"" + A(Path(L"missing.dll")) + "\""), std::string::npos) << message;
  EXPECT_NE(message.find("\"" + A(destination) + ".uTMP\""), std::string::npos) << message;
#ifdef _WIN32
  EXPECT_NE(message.find("(error 2)"), std::string::npos) << message;
#else
  EXPECT_NE(message.find("No such file or directory"), std::string::npos) << message;
#endif
  // The staged file from before has to go when staging fails; if it stayed, the updater would find
  // it under the staged name and install outdated content.
  EXPECT_FALSE(Exists(destination + L".uTMP"));
}

TEST_F(UpdateQueue, AbandonRemovesEveryFileThisWriterStagedAndNothingElse) {
  for (const wchar_t* name : {L"a.new", L"b.new"}) std::ofstream(Dir / name) << "downloaded";
  const std::wstring other = StageFile(L"other.dll");  // not staged by this writer
  TUpdateQueue q(Path(L"main.exe"));
  // Stage copies its source: a.new is used again two lines on and still exists at the end. This
  // call also makes the staged file that AddMainProgram needs.
  q.Stage(Path(L"a.new"), Path(L"main.exe"));
  q.Stage(Path(L"b.new"), Path(L"core.dll"));
  // The same staged name a second time must not confuse the removal, which has one file to delete
  // for two calls.
  q.Stage(Path(L"a.new"), Path(L"core.dll"));  // staged again
  q.AddMainProgram();
  EXPECT_TRUE(Exists(Path(L"core.dll.uTMP")));
  q.Abandon();
  EXPECT_FALSE(Exists(Path(L"main.exe.uTMP")));
  EXPECT_FALSE(Exists(Path(L"core.dll.uTMP")));
  EXPECT_TRUE(Exists(other + L".uTMP"));
  EXPECT_TRUE(Exists(Path(L"a.new")));
  q.Abandon();  // nothing left to remove
}

TEST_F(UpdateQueue, AQueueThatCannotBeWrittenIsNamedWithTheError) {
  StageFile(L"main.exe");
  TUpdateQueue q(Path(L"main.exe"));
  q.AddMainProgram();
  const std::wstring queuePath = (Dir / L"no such directory" / L"q.txt").wstring();
  const std::string message = MessageOf([&] { q.Write(queuePath); });
  EXPECT_NE(message.find("\"" + A(queuePath) + "\""), std::string::npos) << message;
#ifdef _WIN32
  EXPECT_NE(message.find("(error 3)"), std::string::npos) << message;
#endif
  // The failed attempt leaves the lines in the writer, so a second Write with a good path needs no
  // new Add call.
  q.Write(Path(L"q.txt"));
  EXPECT_TRUE(Exists(Path(L"q.txt")));
}

}  // namespace
}  // namespace velmor
