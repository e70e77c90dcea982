// velmor-queue as a user runs it: options, exit codes, JSON, code pages,
// and a platform that reads nothing but the one queue file.
#include "tools/velmor_queue/checker_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/queue/queue_file.h"
#include "tests/fake/fake_platform.h"
#include "platform/text.h"
#include "tests/fake/fake_platform.h"
#include "tools/velmor_queue/checker_platform.h"

namespace velmor::checker {
namespace {

// Runs the checker in-process through RunChecker and judges its exit code, Out and Err. Queue
// writes the bytes to a real temporary file named after the running test, and a run with a null
// platform reads that file. Tests that need files beside the queue, or another system code page,
// pass a TFakePlatform holding its own C:\q.txt instead and never call Queue. The destructor
// removes the file.
class QueueCheckerCommand : public ::testing::Test {
 protected:
  // The overload with an error_code does not throw. An exception leaving a destructor would end
  // the whole test program, and tests that only use the fake have no file here to remove.
  ~QueueCheckerCommand() override {
    std::error_code ignored;
    std::filesystem::remove(Path, ignored);
  }
  // Each call truncates and rewrites the same path, so within a test the last queue written is the
  // one a later run reads.
  std::u16string Queue(const std::string& bytes) {
    // Binary mode keeps the bytes as given; text mode on Windows would turn a lone line feed into
    // CR LF and hide what the line-ending tests look for. The temporary stream closes at the end
    // of this statement, so the bytes are on disk before the path is returned.
    std::ofstream(Path, std::ios::binary) << bytes;
    return Path.u16string();
  }
  // One file per test: ctest runs the tests side by side.
  std::filesystem::path Path =
      std::filesystem::temp_directory_path() /
      (std::string("velmor-checker-") +
       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt");
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(QueueCheckerCommand, AWrongCommandLineOrAMissingQueueIsAUsageError) {
  const std::u16string queue = Queue("C:\\App\\a.dll\r\n");
  // The queue file exists, so apart from the ".missing" row each refusal comes from the arguments
  // alone. Code page 936 is refused here without a system, while 65001 is accepted in a later
  // test; --main and --args are refused together although both have their value.
  const std::vector<std::vector<std::u16string>> cases = {
      {},
      {u"check", queue},
      {u"explain"},
      {u"explain", queue, u"--main"},
      {u"explain", queue, u"--codepage", u"936"},
      {u"explain", queue, u"--verbose"},
      {u"explain", queue, queue},
      {u"explain", queue, u"--main", u"C:\\a.exe", u"--args", u"C:\\a.exe 0"},
      {u"explain", queue + u".missing"},
      {u"explain", queue, u"--check-files"},  // without a system
      {u"explain", queue, u"--workdir"},
  };
  for (const auto& arguments : cases) {
    const TCheckerOutput output = RunChecker(arguments, nullptr);
    EXPECT_EQ(output.ExitCode, UsageExitCode) << output.Err;
    EXPECT_TRUE(output.Out.empty());
    // rfind with position 0 can only match at the start, so this tests for a prefix.
    EXPECT_EQ(output.Err.rfind("velmor-queue: ", 0), 0u) << output.Err;
  }
}

TEST_F(QueueCheckerCommand, HelpGivesTheUsageAndSucceeds) {
  for (const char16_t* help : {u"--help", u"-h"}) {
    const TCheckerOutput output = RunChecker({help}, nullptr);
    EXPECT_EQ(output.ExitCode, 0);
    EXPECT_EQ(output.Out.rfind("usage: velmor-queue explain QUEUE", 0), 0u) << output.Out;
    EXPECT_TRUE(output.Err.empty());
  }
}

// The messages name the updater that runs the queue, and what the run does
// after an error that ends it.
TEST_F(QueueCheckerCommand, TheTextNamesTheUpdaterThatRuns) {
  // The main program line has keeplink but no finish mode word, so the mode stays restart, which
  // the completion heading below names.
  const std::u16string queue = Queue("C:\\App\\main.exe|0|mainexe|keeplink\r\n");
  const std::pair<std::vector<std::u16string>, const char*> cases[] = {
      {{u"explain", queue}, "the user's) at VelmorUpdater.exe and remembers them"},
      {{u"explain", queue, u"--updater", u"VelmorUpdater-user.exe"},
       "the user's) at VelmorUpdater-user.exe and remembers them"},
  };
  for (const auto& [arguments, part] : cases) {
    const std::string out = RunChecker(arguments, nullptr).Out;
    EXPECT_TRUE(Contains(out, part)) << out;
    EXPECT_TRUE(Contains(out,
                         "completion (finish mode restart; none of it after an error that ends the "
                         "run):\n"))
        << out;
  }
}

// An all-or-nothing queue's completion follows a failure too; the outcome and
// what a cut-off run's next start makes again are in the text and the JSON.
TEST_F(QueueCheckerCommand, TheTextAndJsonTellTheOutcomeAndTheCut) {
  // The all-or-nothing line comes last on purpose: it governs the program line above it as well,
  // and the completion heading changes with it.
  const std::u16string queue =
      Queue("C:\\App\\s.exe|2|nodelete\r\nC:\\Data\\r.txt|6|report\r\n*|6|allornothing\r\n");
  const std::string text = RunChecker({u"explain", queue}, nullptr).Out;
  for (const char* part :
       {"completion (finish mode restart; after a failure or an error every change is put back "
        "first):\n",
        "\noutcome:\n  - the report's result line", "  - if the run is cut off after its program",
        "\"result: undone: line N failed (<error>)\""})
    EXPECT_TRUE(Contains(text, part)) << part << " in " << text;
  // The JSON parts below include line breaks and indentation, so a change of the layout fails here
  // even when the data stays the same.
  const std::string json = RunChecker({u"explain", queue, u"--json"}, nullptr).Out;
  for (const char* part :
       {"\"cutOff\": [\n       {\"kind\": \"after-a-cut\"",
        "\"outcome\": [\n    {\"kind\": \"result\", \"values\": [\"result: ok\"]"})
    EXPECT_TRUE(Contains(json, part)) << part << " in " << json;
}

TEST_F(QueueCheckerCommand, ExitCodeAndJsonTellCleanWarnedAndFailingQueues) {
  struct TCase {
    std::string Queue;
    int ExitCode;
    std::string JsonPart;
  } cases[] = {
      {"C:\\App\\main.exe|0|mainexe|restart\r\n", 0, "\"action\": \"main-program-replacement\""},
      {"C:\\App\\a.dll\n", 2,
       "{\"line\": 1, \"severity\": \"error\", \"code\": \"lone-line-feed\""},
      {"C:\\App\\t.exe|1|Tool.lnk.bak\r\n", 2,
       "{\"line\": 1, \"severity\": \"error\", \"code\": \"shortcut-not-lnk\""},
      {"C:\\App\\s.exe|2|nodeleteParam|/S \"x\"\r\n", 0,
       "{\"kind\": \"run\", \"values\": [\"\\\"C:\\\\App\\\\s.exe\\\" /S \\\"x\\\"\"]"},
  };
  // Both runs write the same bytes to the same path. The second has neither --json nor --main,
  // which shows that the exit code depends on neither of them for these queues.
  for (const TCase& c : cases) {
    const TCheckerOutput json = RunChecker(
        {u"explain", Queue(c.Queue), u"--json", u"--main", u"C:\\App\\main.exe"}, nullptr);
    EXPECT_EQ(json.ExitCode, c.ExitCode) << c.Queue;
    EXPECT_TRUE(Contains(json.Out, "\"exitCode\": " + std::to_string(c.ExitCode))) << json.Out;
    EXPECT_TRUE(Contains(json.Out, c.JsonPart)) << json.Out;
    EXPECT_EQ(RunChecker({u"explain", Queue(c.Queue)}, nullptr).ExitCode, c.ExitCode) << c.Queue;
  }
}

TEST_F(QueueCheckerCommand, TheTextAndTheJsonGiveAFindingTheSameLine) {
  const std::u16string queue = Queue("\r\nC:\\App\\a.dll\nC:\\App\\b.dll\n");
  const std::string text = RunChecker({u"explain", queue}, nullptr).Out;
  const std::string json = RunChecker({u"explain", queue, u"--json"}, nullptr).Out;
  EXPECT_TRUE(Contains(json, "{\"line\": 2, \"severity\": \"error\", \"code\": \"lone-line-feed\""))
      << json;
  EXPECT_TRUE(Contains(
      text, "line 2: not a line (the text after the last CR LF)\n  error [lone-line-feed]"))
      << text;
  // The tail is quoted whole, with each line feed made visible as <LF>.
  EXPECT_TRUE(Contains(text, "\"C:\\App\\a.dll<LF>C:\\App\\b.dll<LF>\"\n")) << text;
}

TEST_F(QueueCheckerCommand, CheckFilesLooksThroughTheSystemAndOnlyLooks) {
  fake::TFakePlatform system;
  // Only the staged file is added, not a.dll itself. That gives the two notes counted below, one
  // for the staged file and one for the absent destination, and notes leave the exit code at 0.
  system.AddFile(u"C:\\q.txt", "C:\\App\\a.dll\r\n");
  system.AddFile(u"C:\\App\\a.dll.uTMP", "new");
  const TCheckerOutput output =
      RunChecker({u"explain", u"C:\\q.txt", u"--check-files", u"--workdir", u"C:\\App\\"}, &system);
  EXPECT_EQ(output.ExitCode, 0) << output.Out << output.Err;
  EXPECT_TRUE(Contains(output.Out, "  note [staged-present]: C:\\App\\a.dll.uTMP is staged\n"))
      << output.Out;
  EXPECT_TRUE(Contains(output.Out, "0 error(s), 0 warning(s), 2 note(s)\n")) << output.Out;
  // The log may hold attribute queries and the opening and reading of the queue file; an operation
  // of another kind, or the opening of another file, fails the test.
  for (const std::string& call : system.Calls)
    EXPECT_TRUE(call.rfind("GetFileAttributesW(", 0) == 0 ||
                call.rfind("CreateFileW(C:\\q.txt", 0) == 0 || call.rfind("ReadFile", 0) == 0 ||
                call.rfind("GetFileSize", 0) == 0 || call.rfind("CloseHandle", 0) == 0)
        << call;
}

TEST_F(QueueCheckerCommand, TheQueueIsReadInTheUsersCodePage) {
  const std::u16string queue = Queue("C:\\App\\caf\xC3\xA9.dll\r\n");  // UTF-8 bytes of é
  // Without a system or an option the two bytes are read as two characters, Ã and ©, and written
  // out as UTF-8, two bytes each. With 65001 below they are one character and come out unchanged.
  EXPECT_TRUE(
      Contains(RunChecker({u"explain", queue}, nullptr).Out, "[C:\\App\\caf\xC3\x83\xC2\xA9.dll]"));
  EXPECT_TRUE(Contains(RunChecker({u"explain", queue, u"--codepage", u"65001"}, nullptr).Out,
                       "[C:\\App\\caf\xC3\xA9.dll]"));
}

// On a Japanese system: "ポ" (83 7C) holds the byte of "|" as its trail byte.
TEST_F(QueueCheckerCommand, OnTheSystemAQueueIsCutAsTheUpdaterCutsItInADoubleByteCodePage) {
  fake::TFakePlatform system;
  // No --codepage is passed, so the code page has to come from the system. A cut at the raw byte
  // 7C would end the target in the middle of the second character of the folder name.
  system.AnsiCodePage = 932;
  system.AddFile(u"C:\\q.txt", "C:\\\x83\x54\x83\x7C\x81\x5B\x83\x67\\x.dll\r\n");
  const std::string out = RunChecker({u"explain", u"C:\\q.txt"}, &system).Out;
  EXPECT_TRUE(Contains(out, "[" + ToUtf8(u"C:\\サポート\\x.dll") + "]")) << out;
}

TEST_F(QueueCheckerCommand, ThePlatformReadsItsQueueAndRefusesEverythingElse) {
  const std::u16string queue = Queue("C:\\App\\a.dll\r\n");
  // SetPlatform stores a pointer to this local object, so it must be cleared before the test
  // returns or later code would use a dead platform.
  TQueueFilePlatform platform(queue, 1252);
  SetPlatform(&platform);
  EXPECT_EQ(ReadWholeFile(queue), "C:\\App\\a.dll\r\n");
  EXPECT_THROW(ReadWholeFile(queue + u".other"), std::logic_error);
  // Even the queue file itself is refused when it is opened for writing.
  EXPECT_THROW(platform.CreateFileW(queue, GenericWrite, 0, OpenExisting, FileAttributeNormal),
               std::logic_error);
  EXPECT_THROW(platform.MoveFileW(queue, queue + u".moved"), std::logic_error);
  EXPECT_THROW(platform.WinExec("cmd", SwHide), std::logic_error);
  SetPlatform(nullptr);
  // The refused move has not touched the real file.
  EXPECT_TRUE(std::filesystem::exists(Path));
}

}  // namespace
}  // namespace velmor::checker
