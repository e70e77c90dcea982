#include "app/side_modes.h"

#include "platform/platform.h"
#include "platform/text.h"
#include "services/processes/process_control.h"

namespace velmor {

void RunProcessKillerMode(const std::u16string& program) {
  const std::u16string name = ExtractFileName(program);
  for (uint32_t pause : {1000u, 2000u, 2000u}) {
    KillProcessesByName(name);
    Platform().Sleep(pause);
  }
  KillProcessesByName(name);
}

void RunShortcutReferrerMode(const std::u16string&, const std::u16string&) {}

}  // namespace velmor
