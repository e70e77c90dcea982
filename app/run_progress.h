// The progress window a queue can ask for with a "<title>|6|progress" line:
// the title, what the run does now in plain words, and a bar over the run's
// work (lines done of all lines, an extraction's bytes within its line, the
// last share for the finish). Without such a line every call here returns at
// once and nothing is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/queue/queue_record.h"
#include "platform/platform.h"

namespace velmor {

class TRunProgress {
 public:
  // How long a run works before its window shows.
  static constexpr uint32_t ShowAfterMilliseconds = 1000;

  // Makes the window when the queue asks for one, and counts its lines.
  void Open(const std::u16string& queueText);

  void Waiting();
  void LineStarted(const TQueueRecord& record);
  // Within the line under way: bytes written of the archive's total.
  void Extracting(uint64_t written, uint64_t total);
  void LineEnded();
  void Finishing();
  // The bar full, then the window goes: the run's work is done.
  void Finished();
  // The window goes as it is: an error ends the run.
  void Close();

 private:
  // Position of done lines and a share of the next, never going back and
  // never full before Finished.
  void Show(std::u16string step, std::size_t done, double share);

  std::unique_ptr<TProgressWindow> Window;
  std::size_t Lines = 0, Done = 0;
  std::u16string Step;
  uint32_t Position = 0;
};

}  // namespace velmor
