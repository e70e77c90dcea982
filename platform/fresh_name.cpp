#include "platform/fresh_name.h"

#include <cstdint>

#include "platform/platform.h"

namespace velmor {

namespace {

constexpr int BriefTries = 20;
constexpr uint32_t BriefPauseMilliseconds = 50;

}  // namespace

std::u16string UnpredictableHex() {
  uint8_t bytes[16] = {};
  if (!Platform().RtlGenRandom(bytes, sizeof bytes)) return {};
  std::u16string hex;
  for (const uint8_t byte : bytes) {
    hex += u"0123456789abcdef"[byte >> 4];
    hex += u"0123456789abcdef"[byte & 0xF];
  }
  return hex;
}

bool TryForAboutASecond(const std::function<bool()>& step, const std::function<bool()>& bAgain) {
  for (int tries = 1;; ++tries) {
    if (step()) return true;
    if (tries == BriefTries || !bAgain()) return false;
    Platform().Sleep(BriefPauseMilliseconds);
  }
}

bool RemoveFreshFile(const std::u16string& path) {
  TPlatform& os = Platform();
  return TryForAboutASecond(
      [&] { return os.DeleteFileW(path) || os.GetFileAttributesW(path) == InvalidFileAttributes; },
      [] { return true; });
}

}  // namespace velmor
