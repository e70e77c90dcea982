// Fake shortcuts with every property set, and the check that a rewrite
// changed a shortcut's target and nothing else.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"
#include "tests/fake/fake_platform.h"

namespace velmor {

inline fake::TFakeShortcut RichShortcut(const std::u16string& target) {
  fake::TFakeShortcut link;
  link.Path = target;
  link.WorkingDirectory = u"C:\\App\\";
  link.IconLocation = u"C:\\App\\icons.dll";
  link.IconIndex = 3;
  link.Arguments = u"-profile \"two words\"";
  link.Description = u"Start the main program";
  link.ShowCmd = 7;
  link.Hotkey = 0x0641;
  return link;
}

// Compares the stored shortcut with the copy taken before the rewrite. The old Path is not looked
// at, so before can be passed just as it was planted. The trace names the link, because these
// checks report lines in this helper and not in the calling test.
inline void ExpectOnlyTargetChanged(const fake::TFakePlatform& os, const std::u16string& link,
                                    const std::u16string& target,
                                    const fake::TFakeShortcut& before) {
  SCOPED_TRACE(ToUtf8(link));
  const auto now = os.Shortcut(link);
  // A fatal failure leaves this helper alone and the calling test goes on. It has to come first,
  // since the checks below dereference now.
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->Path, target);
  EXPECT_EQ(now->WorkingDirectory, before.WorkingDirectory);
  EXPECT_EQ(now->IconLocation, before.IconLocation);
  EXPECT_EQ(now->IconIndex, before.IconIndex);
  EXPECT_EQ(now->Arguments, before.Arguments);
  EXPECT_EQ(now->Description, before.Description);
  EXPECT_EQ(now->ShowCmd, before.ShowCmd);
  EXPECT_EQ(now->Hotkey, before.Hotkey);
}

}  // namespace velmor
