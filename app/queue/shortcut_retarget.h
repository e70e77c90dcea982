// Pointing a desktop shortcut at another program, through the run's
// ShortcutLink: the keep-links step and the restoration share it.
#pragma once

#include <string>

#include "app/queue/queue_record.h"

namespace velmor {

// The main program line that asks for its shortcuts to be kept: four or
// more fields and Extra1 "keeplink".
bool AsksToKeepLinks(const TQueueRecord& record);

// Reads linkFile into ShortcutLink's LnkInfo, puts target in its Filename
// and writes it back, so that only the target changes. A target that does
// not fit Filename leaves the shortcut as it is and gives false: a cut-off
// target would point at nothing.
bool RetargetShortcut(const std::u16string& linkFile, const std::u16string& target);

}  // namespace velmor
