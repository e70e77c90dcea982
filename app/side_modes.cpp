#include "app/side_modes.h"

#include "app/run_state.h"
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

void RunShortcutReferrerMode(const std::u16string& program, const std::u16string& file) {
  TRunState& state = RunState();
  TShortcutLink& store = *state.ShortcutLink;
  const std::u16string source = ExtractFileDir(Platform().GetModuleFileNameW()) + file;
  // Nothing is created: a target directory without file's own directory
  // part gets no copy.
  const auto copyNextToTargets = [&] {
    for (const std::u16string& link : state.LinkFileList) {
      ReadShortcutFile(link, store.LnkInfo);
      Platform().CopyFileW(source, ExtractFileDir(FieldText(store.LnkInfo.Filename)) + file, false);
    }
  };
  store.GetFileUserDesktopLinkFileName(program, state.LinkFileList, true);
  copyNextToTargets();
  // The lookup empties the list first: the user's shortcuts are not visited twice.
  store.GetFileCommonDesktopLinkFileName(program, state.LinkFileList, true);
  copyNextToTargets();
}

}  // namespace velmor
