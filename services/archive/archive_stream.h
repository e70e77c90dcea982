// The two ends the zip engine works between: a byte source it reads at an
// offset, and a sink that receives directories and files. The engine knows
// nothing else of the system, so the same code runs over memory in tests and
// fuzzing, over POSIX files in the benchmark and over Win32 in the product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor {

class TByteSource {
 public:
  virtual ~TByteSource() = default;
  virtual uint64_t Size() = 0;
  // Reads up to count bytes at offset; returns how many it read.
  virtual std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) = 0;
};

// Paths are relative, checked by the engine, with "\" between components and
// no trailing "\". Failures are raised as TRunError of kind ekArchive.
class TEntrySink {
 public:
  virtual ~TEntrySink() = default;
  // Creates the directory; one that is already there is fine.
  virtual void MakeDirectory(const std::u16string& path) = 0;
  // Starts the file of that path, new or replacing the one there; it becomes
  // current.
  virtual void CreateFile(const std::u16string& path) = 0;
  virtual void Write(const uint8_t* data, std::size_t size) = 0;
  // The current file is complete and checked: it takes its place.
  virtual void CloseFile() = 0;
  // The current file failed, if one is open: what was written goes, and a
  // file it was to replace stays as it was.
  virtual void DiscardFile() = 0;
};

}  // namespace velmor
