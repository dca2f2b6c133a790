/*
 * Checks how a PC colour byte splits into curses colours and attributes on colour and on
 * monochrome displays. Table rows are compared as whole TerminalStyle values, so a field that a
 * row leaves out must come back at its default.
 */
#include "console/terminal_style.h"

#include <gtest/gtest.h>

namespace loopbak {
namespace {

TEST(TerminalStyleTest, PcColoursBecomeCursesColours) {
  // Curses: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 magenta, 6 cyan, 7 white.
  const int expected[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int pc = 0; pc < 8; ++pc) EXPECT_EQ(cursesColour(pc), expected[pc]) << pc;
}

TEST(TerminalStyleTest, ColourBytesOnColourTerminals) {
  struct Case {
    uint8_t colour;
    int colours;
    TerminalStyle style;
  };
  // 0x1E has foreground 14 and background 1. The low three bits of 14 give 6, curses 3; its
  // intensity bit adds 8 with 16 colours (11) but sets bold with 8.
  const Case cases[] = {
      {0x1E, 16, {.foreground = 11, .background = 4}},  // yellow on blue
      {0x1E, 8, {.foreground = 3, .background = 4, .bold = true}},
      {0x1C, 256, {.foreground = 9, .background = 4}},  // bright red
      {0x07, 8, {.foreground = 7, .background = 0}},
      {0x9E, 16, {.foreground = 11, .background = 4, .blink = true}},
      {0x70, 8, {.foreground = 0, .background = 7}},
  };
  for (const Case& c : cases) {
    // The cast makes a failure print the byte as a number, not as a character.
    EXPECT_EQ(terminalStyle(c.colour, DisplayKind::kColour, c.colours), c.style) << int(c.colour);
  }
}

TEST(TerminalStyleTest, ColourBytesOnMonochromeDisplays) {
  struct Case {
    uint8_t colour;
    TerminalStyle style;
  };
  constexpr int kNone = -1;
  // 0x11 underlines because its foreground is 1, whatever the background; 0x1F stays plain bold.
  const Case cases[] = {
      {0x07, {.foreground = kNone, .background = kNone}},
      {0x0F, {.foreground = kNone, .background = kNone, .bold = true}},
      {0x70, {.foreground = kNone, .background = kNone, .reverse = true}},
      {0x11, {.foreground = kNone, .background = kNone, .underline = true}},
      {0x00, {.foreground = kNone, .background = kNone, .hidden = true}},
      {0x87, {.foreground = kNone, .background = kNone, .blink = true}},
      {0x1F, {.foreground = kNone, .background = kNone, .bold = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminalStyle(c.colour, DisplayKind::kMonochrome, 256), c.style) << int(c.colour);
  }
}

}  // namespace
}  // namespace loopbak
