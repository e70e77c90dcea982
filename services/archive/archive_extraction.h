// Zip extraction bound to the system: the archive read through the platform
// layer, entries written under a destination directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace velmor {

// What an extraction did, for the run report: the files written, and the
// message of the error box when there was one.
struct TExtractionOutcome {
  std::size_t Files = 0;
  std::u16string Message;
};

// Told after every write: the bytes written so far, of the total that the
// archive's files declare.
using TExtractionProgress = std::function<void(uint64_t written, uint64_t total)>;

// Told of each change an extraction makes to the file system before it is
// made, so that it can be undone: a directory about to be created where one
// may stand already, and a file about to be moved into place, written
// beside it first (whatever stands there the observer may move away; a
// result other than ErrorSuccess refuses the file, with that error).
class TExtractionObserver {
 public:
  virtual ~TExtractionObserver() = default;
  virtual void BeforeCreateDirectory(const std::u16string& path) = 0;
  virtual uint32_t BeforeReplace(const std::u16string& path) = 0;
};

// True when every entry of the archive was extracted. Every failure but a
// failed validity test is shown in the extraction error box first.
bool ExtractZipArchive(const std::u16string& archivePath, const std::u16string& destination,
                       TExtractionOutcome* outcome = nullptr,
                       const TExtractionProgress& progress = {},
                       TExtractionObserver* observer = nullptr);

}  // namespace velmor
