#include "tools/velmor_queue/checker_platform.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/code_page_1252.h"
#include "platform/text.h"

namespace velmor::checker {

namespace {
constexpr THandleValue QueueHandle = 1;
constexpr char16_t TempDirectory[] = u"%TEMP%\\";
}  // namespace

bool IsSupportedCodePage(uint32_t codePage) { return codePage == 1252 || codePage == CpUtf8; }

TQueueFilePlatform::TQueueFilePlatform(std::u16string queuePath, uint32_t codePage)
    : QueuePath(std::move(queuePath)), CodePage(codePage) {}

void TQueueFilePlatform::Refuse(const char* operation) {
  throw std::logic_error(std::string("velmor-queue does not ") + operation);
}

THandleValue TQueueFilePlatform::CreateFileW(const std::u16string& path, uint32_t access, uint32_t, uint32_t,
                                             uint32_t) {
  if (path != QueuePath || access != GenericRead || bOpen) Refuse("open any file but its queue for reading");
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) {
    LastError = ErrorFileNotFound;
    return InvalidHandleValue;
  }
  Content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  bOpen = true;
  LastError = ErrorSuccess;
  return QueueHandle;
}

uint32_t TQueueFilePlatform::GetFileSize(THandleValue file) {
  if (file != QueueHandle || !bOpen) Refuse("size an unknown handle");
  return static_cast<uint32_t>(Content.size());
}

bool TQueueFilePlatform::ReadFile(THandleValue file, void* buffer, uint32_t count, uint32_t& read) {
  if (file != QueueHandle || !bOpen) Refuse("read an unknown handle");
  read = static_cast<uint32_t>(std::min<std::size_t>(count, Content.size()));
  std::memcpy(buffer, Content.data(), read);
  return true;
}

bool TQueueFilePlatform::CloseHandle(THandleValue handle) {
  if (handle != QueueHandle || !bOpen) Refuse("close an unknown handle");
  bOpen = false;
  Content.clear();
  return true;
}

uint32_t TQueueFilePlatform::GetTempPathW(uint32_t size, char16_t* buffer) {
  const std::u16string path = TempDirectory;
  if (path.size() + 1 > size) return static_cast<uint32_t>(path.size() + 1);
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  return static_cast<uint32_t>(path.size());
}

std::u16string TQueueFilePlatform::MultiByteToWideChar(uint32_t codePage, const std::string& text) {
  return (codePage == CpAcp ? CodePage : codePage) == CpUtf8 ? FromUtf8(text) : Cp1252ToUtf16(text);
}

std::string TQueueFilePlatform::WideCharToMultiByte(uint32_t codePage, const std::u16string& text) {
  return (codePage == CpAcp ? CodePage : codePage) == CpUtf8 ? ToUtf8(text) : Utf16ToCp1252(text);
}

}  // namespace velmor::checker
