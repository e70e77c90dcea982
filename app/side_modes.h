// The two side modes: the process killer and the shortcut referrer.
#pragma once

#include <string>

namespace velmor {

// Kills every process of the image four times within about five seconds.
void RunProcessKillerMode(const std::u16string& program);

// Copies file (relative to this program's directory) next to the target of
// every desktop shortcut whose target has program's file name.
void RunShortcutReferrerMode(const std::u16string& program, const std::u16string& file);

}  // namespace velmor
