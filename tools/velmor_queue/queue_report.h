// What a queue will do, told before it ships: every line with its fields,
// the action the updater's own record-shape table gives it, its steps with
// their paths and command lines, and the traps the format sets.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/queue/queue_file.h"
#include "app/queue/queue_record.h"
#include "app/run_arguments.h"
#include "app/run_state.h"

namespace velmor::checker {

enum TSeverity { svNote, svWarning, svError };

// A finding of line Line (0: the command line). An error is what defeats the
// update: the run ends with the error report, or no line, no installer or
// no relaunch runs as meant. A warning is a trap that fails silently in one
// line. A note tells what the checker saw, such as a staged file.
struct TFinding {
  std::size_t Line = 0;
  TSeverity Severity = svWarning;
  std::string Code;  // stable, for build pipelines
  std::u16string Message;
};

// One thing the updater will do. Values carry what the kind names: move
// (staged file, destination), kill and kill-until-gone (image name), run
// (command line), wait (file), delete (path), extract (archive, directory
// it extracts into), keep (archive), copy
// (pattern of the dated copy), shortcut (shortcut file, its target),
// retarget (the target whose shortcuts are pointed at the updater),
// finish-mode (its name), sweep (pattern), restore (target), start
// (command line), after-a-cut (the line's path), result (the result line's
// form), no-report, cut-off, nothing.
// When a step happens: "always" (it is tried), "staged-file-exists" (only
// when the line's staged file exists), "moved" (only when the line's move
// worked), "extracted" (only when the line's archive was wholly
// extracted) or "cut-off" (only when the next start finishes a cut-off run).
struct TStep {
  std::string Kind;
  std::vector<std::u16string> Values;
  std::u16string Text;  // the same in plain words, with its conditions
  std::string When = "always";
};

struct TLineReport {
  std::size_t Number = 0;
  TQueueRecord Fields;                  // empty for an empty line
  std::optional<TRecordAction> Action;  // none for an empty line
  std::vector<TStep> Steps;
  std::vector<TStep> CutOff;  // what the start that finishes a cut-off run does with the line
};

// What the updater is started with, when it is known.
struct TRunContext {
  std::optional<std::vector<std::u16string>> Arguments;  // as the updater splits them
  std::u16string MainProgramPath;   // --main, else from Arguments, else the main program line's
  std::u16string WorkingDirectory;  // the updater's, where zip lines extract; empty: unknown
  std::u16string UpdaterName = u"VelmorUpdater.exe";  // the program that runs the queue
  bool bCheckFiles = false;  // look at the staged files and their destinations
  std::u16string QueuePath;  // the file explained
};

struct TQueueReport {
  std::vector<TStep> Setup;  // from the command line, before the first line
  std::vector<TLineReport> Lines;
  std::u16string IgnoredText;  // what follows the last CR LF
  std::vector<TStep> Completion;
  std::vector<TStep> Outcome;  // the report's result line in each outcome; who finishes a cut
  int FinishMode = fmRestart;  // as the completion will find it
  bool bAllOrNothing = false;  // a failure puts every file change of the run back
  std::vector<TFinding> Findings;

  // 0 clean (notes only), 1 warnings, 2 errors.
  int ExitCode() const;
};

// The stable code of an action ("installer-kept"), from the name reports
// show (RecordActionName: "installer kept").
std::string ActionCode(TRecordAction action);
using velmor::FinishModeName;

// Explains the queue file's bytes as the updater started in context would
// carry them out. Conversions go through the platform's ANSI code page, and
// with bCheckFiles the files are looked at through it (never changed).
TQueueReport ExplainQueue(const std::string& queueBytes, const TRunContext& context);

}  // namespace velmor::checker
