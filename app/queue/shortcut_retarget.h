// Pointing a desktop shortcut at another program, through the run's
// ShortcutLink: the keep-links step and the restoration share it.
#pragma once

#include <optional>
#include <string>

#include "app/queue/queue_record.h"

namespace velmor {

// The main program line that asks for its shortcuts to be kept: four or
// more fields and Extra1 "keeplink".
bool AsksToKeepLinks(const TQueueRecord& record);

// Reads linkFile into ShortcutLink's LnkInfo, puts target in its Filename
// and writes it back, so that only the target changes; gives the target the
// shortcut had. Gives nothing, writing nothing, when the shortcut does not
// load, when target does not fit Filename (a cut-off target would point at
// nothing), or when requiredTarget is given and the shortcut's target is
// another (compared without regard to the case of A to Z).
std::optional<std::u16string> RetargetShortcut(const std::u16string& linkFile,
                                               const std::u16string& target,
                                               const std::u16string& requiredTarget = {});

// Points every kept shortcut that still points at this program back at its
// former target and empties KeptLinks. Whatever ends the update run calls
// it; a shortcut that cannot be read or written is passed over.
void RestoreKeptLinks();

}  // namespace velmor
