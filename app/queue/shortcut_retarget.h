// Pointing a desktop shortcut at another program, through the run's
// ShortcutLink: the keep-links step and the restoration share it.
#pragma once

#include <optional>
#include <string>

#include "app/queue/queue_record.h"
#include "app/run_state.h"

namespace velmor {

// The main program line that asks for its shortcuts to be kept: four or
// more fields and Extra1 "keeplink".
bool AsksToKeepLinks(const TQueueRecord& record);

// Whether target fits a shortcut's Filename: a cut-off target would point
// at nothing, so a shortcut is never pointed at one.
bool FitsShortcutTarget(const std::u16string& target);

// Reads linkFile into ShortcutLink's LnkInfo: its target, or nothing when
// it does not load.
std::optional<std::u16string> ReadShortcutTarget(const std::u16string& linkFile);

// Reads linkFile like ReadShortcutTarget: whether it loads and points at
// program, A to Z compared without regard to case.
bool PointsAt(const std::u16string& linkFile, const std::u16string& program);

// Puts target into the LnkInfo just read and writes it to linkFile, so that
// only the target changes. False, writing nothing, when target does not fit.
bool WriteShortcutTarget(const std::u16string& linkFile, const std::u16string& target);

// Points a kept shortcut back at its former target, only while it still
// points at self (PointsAt); a shortcut that
// cannot be read or written is passed over. True when it was written.
bool PointKeptLinkBack(const TKeptLink& kept, const std::u16string& self);

// Points every kept shortcut that still points at this program back, each
// tried a few times, and empties KeptLinks. Whatever ends the update run
// calls it. Gives those that could not be written and still point here: the
// run's record keeps them for the next start.
TKeptLinks RestoreKeptLinks();

}  // namespace velmor
