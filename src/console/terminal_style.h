// How a PC colour byte is shown on a terminal: curses colour numbers and attributes.
#pragma once

#include <cstdint>

#include "console/renderer.h"

namespace loopbak {

// The look of one cell on the terminal.
struct TerminalStyle {
  int foreground = 7;  // curses colour number; -1 on a monochrome display
  int background = 0;  // curses colour number; -1 on a monochrome display
  bool bold = false;
  bool blink = false;
  bool underline = false;
  bool reverse = false;
  bool hidden = false;  // the cell shows as a blank
  bool operator==(const TerminalStyle&) const = default;
};

// The curses colour number of a PC colour 0 to 7 (the two orders differ).
int cursesColour(int pcColour);

// The style of a colour byte on a display of this kind with `colours` terminal colours.
TerminalStyle terminalStyle(uint8_t colour, DisplayKind kind, int colours);

}  // namespace loopbak
