// What the terminal on an output descriptor offers, asked of terminfo without starting curses.
#pragma once

namespace loopbak {

// The facts of a terminal that ncurses can drive.
struct TerminalFacts {
  bool usable = false;  // a terminal whose type is known and can address the cursor
  int colours = 0;
  int width = 80;   // columns
  int height = 25;  // rows
};

// Looks at `fd` and TERM; usable only for a tty of a known, non-dumb type.
TerminalFacts probeTerminal(int fd);

}  // namespace loopbak
