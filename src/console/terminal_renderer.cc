#ifndef _XOPEN_SOURCE_EXTENDED
#define _XOPEN_SOURCE_EXTENDED 1  // NOLINT(bugprone-reserved-identifier): ncursesw's wide calls
#endif

#include "console/terminal_renderer.h"

#include <langinfo.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <curses.h>

#include "console/cp437.h"
#include "console/frame_style.h"
#include "console/linux_console.h"
#include "console/terminal_style.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

constexpr auto kRefreshInterval = std::chrono::milliseconds(30);

// The line-drawing character of a frame byte, for a terminal without UTF-8; 0 if none.
chtype lineDrawing(uint8_t byte) {
  for (const FrameStyle& s : {kSingleFrame, kDoubleFrame}) {
    if (byte == s.horizontal) return ACS_HLINE;
    if (byte == s.vertical) return ACS_VLINE;
    if (byte == s.topLeft) return ACS_ULCORNER;
    if (byte == s.topRight) return ACS_URCORNER;
    if (byte == s.bottomLeft) return ACS_LLCORNER;
    if (byte == s.bottomRight) return ACS_LRCORNER;
  }
  return 0;
}

// A terminfo string of the terminal curses drives, its padding ("$<5>")
// dropped; empty when the terminal has none.
std::string terminfoString(const char* name) {
  const char* value = tigetstr(name);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): terminfo's mark for "no string"
  if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
  std::string bytes(value);
  for (size_t at; (at = bytes.find("$<")) != std::string::npos;) {
    const size_t end = bytes.find('>', at);
    bytes.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return bytes;
}

void writeAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = sys::write(1, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace

TerminalRenderer::TerminalRenderer(int columns, int rows, DisplayKind kind)
    : columns_(columns), rows_(rows), kind_(kind) {
  // Only the character set matters here; messages and numbers keep the program's defaults.
  std::setlocale(LC_CTYPE, "");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

TerminalRenderer::~TerminalRenderer() {
  restoreScreen();
  if (screen_ != nullptr) delscreen(screen_);
}

void TerminalRenderer::saveScreen() {
  if (active_) return;
  std::fflush(stdout);
  if (screen_ == nullptr) {
    // The Linux console ignores an alternate screen whatever TERM says; what
    // it shows can be read back before the working screen covers it.
    const bool linuxConsole = isLinuxConsole(1);
    if (linuxConsole) userScreen_ = readConsoleContents(1);
    screen_ = newterm(nullptr, stdout, stdin);
    if (screen_ == nullptr) return;  // the terminal refused: the run goes on unseen
    alternateScreen_ = !linuxConsole && !terminfoString("smcup").empty();
    if (kind_ == DisplayKind::kColour && has_colors()) {
      start_color();
      colours_ = COLORS;
    }
  }
  set_term(screen_);
  scrollok(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  active_ = true;
  repaint_ = true;
  if (!cursorVisible_) {
    int previous = curs_set(0);
    if (previous != ERR && previous != 0) rememberedVisibility_ = previous;
  }
}

void TerminalRenderer::restoreScreen() {
  if (!active_) return;
  endwin();
  active_ = false;
  if (alternateScreen_) return;
  // Without an alternate screen the working screen would stay, in its
  // colours, above the prompt: the user's screen is painted again where it
  // could be read back, else the screen is cleared in the default colours
  // with the cursor at its top, as "clear" leaves it.
  struct winsize size {};
  const bool sameSize = userScreen_ && ioctl(1, TIOCGWINSZ, &size) == 0 &&
                        size.ws_row == userScreen_->rows && size.ws_col == userScreen_->columns;
  std::fflush(stdout);
  writeAll(sameSize ? repaintBytes(*userScreen_, utf8_)
                    : terminfoString("sgr0") + terminfoString("op") + terminfoString("clear"));
}

void TerminalRenderer::setCursorVisible(bool visible) {
  cursorVisible_ = visible;
  if (!active_) return;
  if (visible) {
    curs_set(rememberedVisibility_);
  } else {
    int previous = curs_set(0);
    if (previous != ERR && previous != 0) rememberedVisibility_ = previous;
  }
}

void TerminalRenderer::changed(const Grid& grid, Position cursor) {
  if (!active_) return;
  if (std::chrono::steady_clock::now() - lastDraw_ >= kRefreshInterval) {
    draw(grid, cursor);
  } else {
    pending_ = true;
  }
}

void TerminalRenderer::flush(const Grid& grid, Position cursor) {
  if (active_) draw(grid, cursor);
}

void TerminalRenderer::bell() {
  if (active_) {
    beep();
  } else {
    sys::write(1, "\a", 1);
  }
}

void TerminalRenderer::finish(const Grid&) { pending_ = false; }

void TerminalRenderer::draw(const Grid& grid, Position cursor) {
  if (shown_.size() != grid.cells.size()) {
    shown_.assign(grid.cells.size(), Cell{});
    repaint_ = true;
  }
  for (int row = 1; row <= grid.rows; ++row) {
    for (int column = 1; column <= grid.columns; ++column) {
      const size_t index = static_cast<size_t>(row - 1) * static_cast<size_t>(grid.columns) +
                           static_cast<size_t>(column - 1);
      const Cell& cell = grid.cells[index];
      if (!repaint_ && shown_[index] == cell) continue;
      drawCell(column, row, cell);
      shown_[index] = cell;
    }
  }
  wmove(stdscr, cursor.row - 1, cursor.column - 1);
  wrefresh(stdscr);
  repaint_ = false;
  pending_ = false;
  lastDraw_ = std::chrono::steady_clock::now();
}

void TerminalRenderer::drawCell(int column, int row, const Cell& cell) {
  const TerminalStyle style = terminalStyle(cell.colour, kind_, colours_);
  attr_t attributes = A_NORMAL;
  if (style.bold) attributes |= A_BOLD;
  if (style.blink) attributes |= A_BLINK;
  if (style.underline) attributes |= A_UNDERLINE;
  if (style.reverse) attributes |= A_REVERSE;
  short pair = 0;
  if (colours_ > 0 && style.foreground >= 0) pair = pairFor(style.foreground, style.background);
  const uint8_t byte = style.hidden ? ' ' : cell.ch;

  if (utf8_) {
    wchar_t text[2] = {static_cast<wchar_t>(cp437ToUnicode(byte)), L'\0'};
    cchar_t shown;
    setcchar(&shown, text, attributes, pair, nullptr);
    mvwadd_wch(stdscr, row - 1, column - 1, &shown);
    return;
  }
  chtype ch = lineDrawing(byte);
  if (ch == 0) ch = byte >= 0x20 && byte < 0x7F ? byte : (byte == 0 ? ' ' : '?');
  mvwaddch(stdscr, row - 1, column - 1, ch | attributes | COLOR_PAIR(pair));
}

short TerminalRenderer::pairFor(int foreground, int background) {
  const int key = foreground * 256 + background;
  auto found = pairs_.find(key);
  if (found != pairs_.end()) return found->second;
  if (nextPair_ >= COLOR_PAIRS) return 0;  // out of pairs: the terminal's own colours
  const short pair = nextPair_++;
  init_pair(pair, static_cast<short>(foreground), static_cast<short>(background));
  pairs_[key] = pair;
  return pair;
}

}  // namespace loopbak
