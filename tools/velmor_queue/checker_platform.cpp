/*
 * Answers the few platform calls the queue checker needs and throws on the rest. An open must name
 * the queue exactly, and the handle it gives is the one that sizing, reading and closing accept
 * until the close. With a system platform those calls are passed on; without one the open loads
 * the whole file into Content and the later calls work from that copy. Text conversion forks
 * separately: the system converts ANSI text when no fixed code page was chosen, and otherwise the
 * code here does.
 */
#include "tools/velmor_queue/checker_platform.h"

#include <cstdio>
#include <cstring>

#include "platform/code_page_1252.h"
#include "platform/text.h"

namespace velmor::checker {

namespace {
constexpr THandleValue OwnHandle = 1;  // the queue, read without a system
constexpr char16_t TempDirectory[] = u"%TEMP%\\";

// Without a system the file is read with the C library, which takes the
// path in UTF-8 there.
bool ReadAll(const std::u16string& path, std::string& content) {
  std::FILE* file = std::fopen(ToUtf8(path).c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[65536];
  // fread gives 0 at the end of the file and on an error alike, so ferror has to tell a complete
  // read from a broken one.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    content.append(buffer, n);
  const bool bRead = !std::ferror(file);
  std::fclose(file);
  return bRead;
}
}  // namespace

bool IsSupportedCodePage(uint32_t codePage) { return codePage == 1252 || codePage == CpUtf8; }

TQueueFilePlatform::TQueueFilePlatform(std::u16string queuePath, uint32_t codePage,
                                       TPlatform* system, bool bLookAtFiles)
    : QueuePath(std::move(queuePath)),
      CodePage(codePage),
      System(system),
      bLooksAtFiles(bLookAtFiles) {}

void TQueueFilePlatform::Refuse(const char* operation) {
  throw std::logic_error(std::string("velmor-queue does not ") + operation);
}

THandleValue TQueueFilePlatform::CreateFileW(const std::u16string& path, uint32_t access,
                                             uint32_t share, uint32_t disposition, uint32_t flags) {
  // The path is compared as written, so another spelling of the same file is refused too. A second
  // open is refused until CloseHandle, as there is one OpenHandle and one Content.
  if (path != QueuePath || access != GenericRead || disposition != OpenExisting ||
      OpenHandle != InvalidHandleValue)
    Refuse("open any file but its queue for reading");
  if (System != nullptr) {
    OpenHandle = System->CreateFileW(path, access, share, disposition, flags);
    return OpenHandle;
  }
  Content.clear();
  if (!ReadAll(path, Content)) {
    // Whatever made the read fail is reported as a missing file. OpenHandle stays invalid, so
    // another open may follow.
    LastError = ErrorFileNotFound;
    return InvalidHandleValue;
  }
  LastError = ErrorSuccess;
  return OpenHandle = OwnHandle;
}

uint32_t TQueueFilePlatform::GetFileSize(THandleValue file) {
  if (file != OpenHandle || file == InvalidHandleValue) Refuse("size an unknown handle");
  return System != nullptr ? System->GetFileSize(file) : static_cast<uint32_t>(Content.size());
}

bool TQueueFilePlatform::ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) {
  if (file != OpenHandle || file == InvalidHandleValue) Refuse("read an unknown handle");
  if (System != nullptr) return System->ReadFile(file, buffer, count, read);
  // No file position is kept: a read starts at the first byte, so a caller takes the queue in one
  // call, with the count from GetFileSize.
  read = static_cast<uint32_t>(std::min<std::size_t>(count, Content.size()));
  std::memcpy(buffer, Content.data(), read);
  return true;
}

bool TQueueFilePlatform::CloseHandle(THandleValue handle) {
  if (handle != OpenHandle || handle == InvalidHandleValue) Refuse("close an unknown handle");
  OpenHandle = InvalidHandleValue;
  Content.clear();
  return System != nullptr ? System->CloseHandle(handle) : true;
}

uint32_t TQueueFilePlatform::GetFileAttributesW(const std::u16string& path) {
  if (!bLooksAtFiles || System == nullptr) Refuse("GetFileAttributesW");
  return System->GetFileAttributesW(path);
}

uint32_t TQueueFilePlatform::GetLastError() {
  return System != nullptr ? System->GetLastError() : LastError;
}

uint32_t TQueueFilePlatform::GetACP() {
  return UsesSystemCodePage(CpAcp) ? System->GetACP() : CodePage;
}

// The code pages converted here, 1252 and UTF-8, have no double-byte characters.
bool TQueueFilePlatform::IsDBCSLeadByteEx(uint32_t codePage, uint8_t byte) {
  return UsesSystemCodePage(codePage) && System->IsDBCSLeadByteEx(codePage, byte);
}

bool TQueueFilePlatform::UsesSystemCodePage(uint32_t codePage) const {
  return System != nullptr && codePage == CpAcp && CodePage == 0;
}

uint32_t TQueueFilePlatform::GetTempPathW(uint32_t size, char16_t* buffer) {
  if (System != nullptr) return System->GetTempPathW(size, buffer);
  const std::u16string path = TempDirectory;
  // As on Windows, a buffer too small gives the size needed with the final NUL, and a large enough
  // one the length without it. The text has 7 characters: size 7 gives 8 and writes nothing, size
  // 8 gives 7.
  if (path.size() + 1 > size) return static_cast<uint32_t>(path.size() + 1);
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  return static_cast<uint32_t>(path.size());
}

std::u16string TQueueFilePlatform::MultiByteToWideChar(uint32_t codePage, const std::string& text) {
  if (UsesSystemCodePage(codePage)) return System->MultiByteToWideChar(codePage, text);
  // CpAcp stands for the fixed page here. What is not UTF-8 is converted as 1252, including a
  // CodePage of 0 when there is no system.
  return (codePage == CpAcp ? CodePage : codePage) == CpUtf8 ? FromUtf8(text) : Cp1252ToUtf16(text);
}

std::string TQueueFilePlatform::WideCharToMultiByte(uint32_t codePage, const std::u16string& text) {
  if (UsesSystemCodePage(codePage)) return System->WideCharToMultiByte(codePage, text);
  return (codePage == CpAcp ? CodePage : codePage) == CpUtf8 ? ToUtf8(text) : Utf16ToCp1252(text);
}

}  // namespace velmor::checker
