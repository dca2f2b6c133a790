#include "console/terminal_style.h"

#include <array>

namespace loopbak {

int cursesColour(int pcColour) {
  // Curses counts black, red, green, yellow, blue, magenta, cyan, white.
  static constexpr std::array<int, 8> kCurses = {0, 4, 2, 6, 1, 5, 3, 7};
  return kCurses[pcColour & 7];
}

TerminalStyle terminalStyle(uint8_t colour, DisplayKind kind, int colours) {
  TerminalStyle style;
  const int foreground = colour & 0x0F;
  const int background = (colour >> 4) & 0x07;
  style.blink = (colour & 0x80) != 0;
  if (kind == DisplayKind::kColour) {
    style.foreground = cursesColour(foreground);
    style.background = cursesColour(background);
    if (foreground >= 8) {
      if (colours >= 16) {
        style.foreground += 8;
      } else {
        style.bold = true;
      }
    }
    return style;
  }
  // A monochrome adapter knows intensity, underline, reverse and invisible cells.
  style.foreground = -1;
  style.background = -1;
  style.bold = foreground >= 8;
  if (background == 7 && (foreground & 7) == 0) {
    style.reverse = true;
  } else if ((foreground & 7) == 1) {
    style.underline = true;
  } else if ((foreground & 7) == 0 && background == 0) {
    style.hidden = true;
  }
  return style;
}

}  // namespace loopbak
