#include "console/terminal_probe.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

// term.h defines macros with common names (columns, lines, bell); it stays in this file.
#include <curses.h>
#include <term.h>

namespace loopbak {

TerminalFacts probeTerminal(int fd) {
  TerminalFacts facts;
  if (isatty(fd) != 1) return facts;
  const char* type = std::getenv("TERM");
  if (type == nullptr || type[0] == '\0' || std::strcmp(type, "dumb") == 0) return facts;
  int error = 0;
  if (setupterm(nullptr, fd, &error) != OK) return facts;
  char* address = tigetstr("cup");
  // terminfo marks a capability that is no string with (char*)-1.
  const bool canAddress =
      address != nullptr &&
      address != reinterpret_cast<char*>(-1);  // NOLINT(performance-no-int-to-ptr)
  const int colourCount = tigetnum("colors");
  const int terminfoRows = tigetnum("lines");
  const int terminfoColumns = tigetnum("cols");
  del_curterm(cur_term);
  if (!canAddress) return facts;

  facts.usable = true;
  facts.colours = colourCount > 0 ? colourCount : 0;
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
    facts.width = size.ws_col;
    facts.height = size.ws_row;
  } else if (terminfoColumns > 0 && terminfoRows > 0) {
    facts.width = terminfoColumns;
    facts.height = terminfoRows;
  }
  return facts;
}

}  // namespace loopbak
