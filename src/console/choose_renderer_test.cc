/*
 * Checks that an unset or empty NO_COLOR keeps the headless renderer in colour and a non-empty one
 * makes it monochrome.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "console/renderer.h"

namespace loopbak {
namespace {

TEST(ChooseRenderer, NoColourMakesTheTranscriptMonochrome) {
  // On a terminal the kind would also depend on its number of colours.
  if (isatty(1)) GTEST_SKIP() << "standard output is a terminal: no transcript";
  struct Case {
    const char* value;  // nullptr: unset
    DisplayKind kind;
  };
  const Case cases[] = {
      {nullptr, DisplayKind::kColour}, {"", DisplayKind::kColour}, {"1", DisplayKind::kMonochrome}};
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("NO_COLOR");
    } else {
      setenv("NO_COLOR", c.value, 1);
    }
    EXPECT_EQ(chooseRenderer()->kind(), c.kind) << (c.value ? c.value : "unset");
  }
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace loopbak
