/*
 * Runs the updater with a queue path that names no file and expects exit code 0.
 */
#include <gtest/gtest.h>

#include "tests/wine/scenario.h"

namespace velmor::wine {
namespace {

TEST(Scenario, MissingQueueEndsAtOnceWithExitCodeZero) {
  TScenario s(L"missing_queue");
  EXPECT_EQ(s.RunUpdater(L"C:\\App\\main.exe 0 \"" + s.Path(L"no-such-queue.txt") + L"\""), 0u);
}

}  // namespace
}  // namespace velmor::wine
