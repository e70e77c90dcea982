#include "tools/velmor_queue/report_output.h"

#include <cstdio>

#include "platform/text.h"

namespace velmor::checker {

namespace {

std::string U8(const std::u16string& text) { return ToUtf8(text); }

std::string SeverityName(TSeverity severity) {
  return severity == svError ? "error" : severity == svWarning ? "warning" : "note";
}

// Line ends and NULs inside a field or a message, shown so that the report
// keeps one line per item.
std::string Visible(const std::u16string& text) {
  std::string out;
  // Going byte by byte cannot split a character: in UTF-8 every byte of a multibyte sequence is
  // 0x80 or higher, so it never equals LF, CR or NUL.
  for (char c : U8(text))
    out += c == '\n'   ? std::string("<LF>")
           : c == '\r' ? std::string("<CR>")
           : c == '\0' ? std::string("<NUL>")
                       : std::string(1, c);
  return out;
}

std::string FindingsOf(const TQueueReport& report, std::size_t line, const std::string& indent) {
  std::string out;
  for (const TFinding& f : report.Findings)
    if (f.Line == line)
      out += indent + SeverityName(f.Severity) + " [" + f.Code + "]: " + Visible(f.Message) + "\n";
  return out;
}

std::string StepsText(const std::vector<TStep>& steps) {
  std::string out;
  for (const TStep& step : steps) out += "  - " + U8(step.Text) + "\n";
  return out;
}

// Returns the text as a quoted JSON string, quotes included, so callers add none.
std::string Json(const std::u16string& text) {
  std::string out = "\"";
  for (const char byte : U8(text)) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the c < 0x20 test
    // below; the cast keeps them out of the escape branch.
    const auto c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += byte;
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += byte;
    }
  }
  return out + "\"";
}

std::string Json(const std::string& ascii) { return Json(FromUtf8(ascii)); }

// The indent is that of the line holding the opening bracket: items go two spaces deeper and the
// closing bracket returns to it. An empty list stays on one line as [].
std::string JsonSteps(const std::vector<TStep>& steps, const std::string& indent) {
  std::string out = "[";
  for (std::size_t i = 0; i < steps.size(); ++i) {
    out += std::string(i ? ",\n" : "\n").append(indent) + "  {\"kind\": " + Json(steps[i].Kind) +
           ", \"values\": [";
    for (std::size_t k = 0; k < steps[i].Values.size(); ++k)
      out += (k ? ", " : "") + Json(steps[i].Values[k]);
    out += "], \"when\": " + Json(steps[i].When) + ", \"text\": " + Json(steps[i].Text) + "}";
  }
  return out + (steps.empty() ? "]" : "\n" + indent + "]");
}

}  // namespace

std::string ReportText(const std::u16string& queueName, const TQueueReport& report) {
  std::string out = std::string("queue ").append(U8(queueName)) + "\n";
  out += FindingsOf(report, 0, "  ");
  out += "start:\n" + StepsText(report.Setup);
  for (const TLineReport& line : report.Lines) {
    out += std::string("line ").append(std::to_string(line.Number)) + ": ";
    if (!line.Action) {
      out += "empty\n";
    } else {
      out += U8(RecordActionName(*line.Action)) + "\n  fields (" +
             std::to_string(line.Fields.size()) + "):";
      for (const std::u16string& field : line.Fields) out += " [" + Visible(field) + "]";
      out += "\n";
      out += StepsText(line.Steps);
      out += StepsText(line.CutOff);
    }
    out += FindingsOf(report, line.Number, "  ");
  }
  // Findings of the text after the last CR LF, under the number the JSON gives them.
  const std::string tail = std::to_string(report.Lines.size() + 1);
  if (!report.IgnoredText.empty())
    out += "line " + tail + ": not a line (the text after the last CR LF)\n" +
           FindingsOf(report, report.Lines.size() + 1, "  ");
  if (!report.Completion.empty())
    out +=
        "completion (finish mode " + U8(FinishModeName(report.FinishMode)) +
        (report.bAllOrNothing ? "; after a failure or an error every change is put back first):\n"
                              : "; none of it after an error that ends the run):\n") +
        StepsText(report.Completion);
  if (!report.Outcome.empty()) out += "outcome:\n" + StepsText(report.Outcome);
  std::size_t counts[3] = {};
  for (const TFinding& f : report.Findings) ++counts[f.Severity];
  out += std::to_string(counts[svError]) + " error(s), " + std::to_string(counts[svWarning]) +
         " warning(s)" +
         (counts[svNote] ? ", " + std::to_string(counts[svNote]) + " note(s)" : "") + "\n";
  return out;
}

std::string ReportJson(const std::u16string& queueName, const TQueueReport& report) {
  std::string out = "{\n  \"queue\": " + Json(queueName) +
                    ",\n  \"exitCode\": " + std::to_string(report.ExitCode()) +
                    ",\n  \"start\": " + JsonSteps(report.Setup, "  ") + ",\n  \"lines\": [";
  for (std::size_t i = 0; i < report.Lines.size(); ++i) {
    const TLineReport& line = report.Lines[i];
    out += std::string(i ? "," : "") + "\n    {\"line\": " + std::to_string(line.Number) +
           ", \"action\": " + (line.Action ? Json(ActionCode(*line.Action)) : std::string("null")) +
           ", \"fields\": [";
    for (std::size_t k = 0; k < line.Fields.size(); ++k)
      out += (k ? ", " : "") + Json(line.Fields[k]);
    out += "],\n     \"steps\": " + JsonSteps(line.Steps, "     ") +
           ",\n     \"cutOff\": " + JsonSteps(line.CutOff, "     ") + "}";
  }
  out += std::string(report.Lines.empty() ? "" : "\n  ") +
         "],\n  \"ignoredText\": " + Json(report.IgnoredText) +
         ",\n  \"completion\": " + JsonSteps(report.Completion, "  ") +
         ",\n  \"outcome\": " + JsonSteps(report.Outcome, "  ") +
         ",\n  \"finishMode\": " + Json(FinishModeName(report.FinishMode)) + ",\n  \"findings\": [";
  for (std::size_t i = 0; i < report.Findings.size(); ++i) {
    const TFinding& f = report.Findings[i];
    out += std::string(i ? "," : "") + "\n    {\"line\": " + std::to_string(f.Line) +
           ", \"severity\": " + Json(SeverityName(f.Severity)) + ", \"code\": " + Json(f.Code) +
           ", \"message\": " + Json(f.Message) + "}";
  }
  return out + (report.Findings.empty() ? "" : "\n  ") + "]\n}\n";
}

}  // namespace velmor::checker
