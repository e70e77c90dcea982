/*
 * Turns a velmor-queue command line into report text and an exit code, without writing to a stream
 * itself. RunChecker answers help, lets ParseOptions fill TOptions, then builds a
 * TQueueFilePlatform and installs it as the global platform, because ExplainQueue reaches
 * conversions and file attributes through Platform() and not through a parameter. That platform is
 * a local object, so it has to be installed before the queue is opened and taken out again before
 * RunChecker returns.
 */
#include "tools/velmor_queue/checker_command.h"

#include "app/command_line.h"
#include "app/queue/queue_file.h"
#include "platform/handles.h"
#include "platform/text.h"
#include "tools/velmor_queue/checker_platform.h"
#include "tools/velmor_queue/queue_report.h"
#include "tools/velmor_queue/report_output.h"

namespace velmor::checker {

namespace {

constexpr char Usage[] =
    "usage: velmor-queue explain QUEUE [--main PATH | --args \"UPDATER ARGUMENTS\"] "
    "[--workdir DIR] [--updater NAME] [--check-files] [--json] [--codepage 1252|65001]\n"
    "       velmor-queue --help\n"
    "  Explains, line by line, what the updater will do with the queue file QUEUE.\n"
    "  --main PATH    the main program path the updater is given (its first argument;\n"
    "                 default: the path of the queue's main program line)\n"
    "  --args \"...\"   the updater's whole argument list: the finish mode, the relaunch\n"
    "                 arguments and the queue path are derived from it as the updater does\n"
    "  --workdir DIR  the updater's working directory, where zip lines extract\n"
    "  --updater NAME the updater's file name, as messages give it (default:\n"
    "                 VelmorUpdater.exe; VelmorUpdater-user.exe for per-user installs)\n"
    "  --check-files  looks at the staged files and their destinations on this machine\n"
    "                 (Windows only); changes nothing\n"
    "  --json         the same report as JSON\n"
    "  --codepage N   the ANSI code page of the user's machine (default: this system's,\n"
    "                 or 1252 where there is none)\n"
    "exit code: 0 clean, 1 warnings, 2 errors (the update fails), 3 usage\n";

// The queue path is held here, for opening the file and for the report writers, and again in
// Context for the explanation: the two must be set together.
struct TOptions {
  std::u16string QueuePath;
  TRunContext Context;
  bool bJson = false;
  uint32_t CodePage = 0;  // 0: the system's
};

// Returns an error text, or empty when the options are complete.
std::string ParseOptions(const std::vector<std::u16string>& arguments, TOptions& options) {
  if (arguments.empty() || arguments[0] != u"explain") return "the only command is explain";
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::u16string& a = arguments[i];
    // Takes the next argument and moves i onto it, so the loop doesn't meet it again as a queue
    // path. In "explain --main a.exe q.txt" it returns a.exe and the loop goes on at q.txt. Null
    // when the option is the last argument.
    auto value = [&]() -> const std::u16string* {
      return i + 1 < arguments.size() ? &arguments[++i] : nullptr;
    };
    if (a == u"--json") {
      options.bJson = true;
    } else if (a == u"--check-files") {
      options.Context.bCheckFiles = true;
    } else if (a == u"--main" || a == u"--args" || a == u"--codepage" || a == u"--workdir" ||
               a == u"--updater") {
      const std::u16string* v = value();
      if (v == nullptr) return ToUtf8(a).append(" needs a value");
      if (a == u"--main") {
        options.Context.MainProgramPath = *v;
      } else if (a == u"--workdir") {
        options.Context.WorkingDirectory = *v;
      } else if (a == u"--updater") {
        options.Context.UpdaterName = *v;
      } else if (a == u"--args") {
        // The updater's own splitter, after a stand-in for its program path.
        options.Context.Arguments = SplitCommandLine(u"VelmorUpdater.exe " + *v);
      } else {
        // The leading zero lets text without digits read as 0 where stoul would throw: "abc"
        // becomes "0abc" and gives 0, while "1252" becomes "01252" and is still 1252 in base ten.
        options.CodePage = static_cast<uint32_t>(std::stoul(ToUtf8(*v).insert(0, 1, '0')));
        if (!IsSupportedCodePage(options.CodePage)) return "supported code pages: 1252, 65001";
      }
    } else if (a.size() > 2 && a.compare(0, 2, u"--") == 0) {
      // A lone "--" and words with a single dash don't come here: they are taken as the queue
      // path.
      return std::string("unknown option ").append(ToUtf8(a));
    } else if (options.QueuePath.empty()) {
      options.QueuePath = a;
      options.Context.QueuePath = a;
    } else {
      return "one queue file only";
    }
  }
  if (options.QueuePath.empty()) return "no queue file given";
  // ExplainQueue lets the first of the updater's arguments replace the --main path, so with both
  // given one would be dropped silently.
  if (!options.Context.MainProgramPath.empty() && options.Context.Arguments)
    return "--main and --args both name the main program: give one";
  return {};
}

}  // namespace

TCheckerOutput RunChecker(const std::vector<std::u16string>& arguments, TPlatform* systemPlatform) {
  TCheckerOutput output;
  // Help counts only as the sole argument; "explain --help" is an unknown option.
  if (arguments.size() == 1 && (arguments[0] == u"--help" || arguments[0] == u"-h")) {
    output.Out = Usage;
    return output;
  }
  TOptions options;
  if (std::string error = ParseOptions(arguments, options); !error.empty()) {
    output.Err = std::string("velmor-queue: ") + error + "\n" + Usage;
    output.ExitCode = UsageExitCode;
    return output;
  }
  // Attributes can come only from a system platform, so the request is turned down before the
  // queue is opened.
  if (options.Context.bCheckFiles && systemPlatform == nullptr) {
    output.Err =
        "velmor-queue: --check-files looks at the files through Windows, which is not "
        "here\n";
    output.ExitCode = UsageExitCode;
    return output;
  }
  // 0 stands for the system's code page and has a meaning only with a system behind it; without
  // one the fallback is 1252. A --codepage value wins in both cases.
  const uint32_t codePage = options.CodePage != 0 ? options.CodePage : systemPlatform ? 0 : 1252;
  TQueueFilePlatform platform(options.QueuePath, codePage, systemPlatform,
                              options.Context.bCheckFiles);
  SetPlatform(&platform);
  // The updater reads a missing queue as an empty one; the checker says so.
  if (!TFileHandle(Platform().CreateFileW(options.QueuePath, GenericRead, FileShareRead,
                                          OpenExisting, FileAttributeNormal))) {
    output.Err = std::string("velmor-queue: cannot read ") + ToUtf8(options.QueuePath) + "\n";
    output.ExitCode = UsageExitCode;
  } else {
    // The handle that tested the file was a temporary, destroyed with the if condition, so it is
    // no longer held while the queue is read.
    const TQueueReport report = ExplainQueue(ReadWholeFile(options.QueuePath), options.Context);
    output.Out = options.bJson ? ReportJson(options.QueuePath, report)
                               : ReportText(options.QueuePath, report);
    output.ExitCode = report.ExitCode();
  }
  // The global pointer must not outlive the local platform it points at.
  SetPlatform(nullptr);
  return output;
}

}  // namespace velmor::checker
