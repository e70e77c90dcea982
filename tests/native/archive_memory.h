// The zip engine's two ends in memory: an archive held as bytes, and a sink
// that keeps what it was given. Shared by the unit tests and the fuzzer.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/text.h"
#include "services/archive/archive_stream.h"

namespace velmor::test {

class TMemorySource : public TByteSource {
 public:
  explicit TMemorySource(std::string bytes) : Bytes(std::move(bytes)) {}
  uint64_t Size() override { return Bytes.size(); }
  std::size_t ReadAt(uint64_t offset, uint8_t* buffer, std::size_t count) override {
    if (offset >= Bytes.size()) return 0;
    const std::size_t n = std::min<std::size_t>(count, Bytes.size() - offset);
    Bytes.copy(reinterpret_cast<char*>(buffer), n, offset);
    return n;
  }

 private:
  std::string Bytes;
};

// Keeps the operations in order ("dir a", "file a\b.txt", "close" or
// "discard") and each file's content, which a discard drops; with
// bKeepContent false only the sizes, for large output.
class TRecordingSink : public TEntrySink {
 public:
  explicit TRecordingSink(bool bKeepContent = true) : bContent(bKeepContent) {}
  void MakeDirectory(const std::u16string& path) override { Log.push_back("dir " + ToUtf8(path)); }
  void CreateFile(const std::u16string& path) override {
    Current = ToUtf8(path);
    Log.push_back("file " + Current);
    Files[Current].clear();
    Sizes[Current] = 0;
    bOpen = true;
  }
  void Write(const uint8_t* data, std::size_t size) override {
    if (bContent) Files[Current].append(reinterpret_cast<const char*>(data), size);
    Sizes[Current] += size;
  }
  void CloseFile() override {
    Log.push_back("close");
    bOpen = false;
  }
  void DiscardFile() override {
    if (!bOpen) return;
    Log.push_back("discard");
    Files.erase(Current);
    Sizes.erase(Current);
    bOpen = false;
  }

  std::vector<std::string> Log;
  std::map<std::string, std::string> Files;
  std::map<std::string, uint64_t> Sizes;

 private:
  bool bContent;
  bool bOpen = false;
  std::string Current;
};

}  // namespace velmor::test
