// The back end on a terminal: ncurses draws the grid on the alternate screen,
// or where there is none, gives the user's screen back in other ways.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "console/linux_console.h"
#include "console/renderer.h"

struct screen;  // ncurses' SCREEN, kept out of this header with its macros

namespace loopbak {

// Draws the grid with ncurses from saveScreen until restoreScreen.
class TerminalRenderer : public Renderer {
 public:
  // A terminal of this size and kind on standard output (curses starts at saveScreen).
  TerminalRenderer(int columns, int rows, DisplayKind kind);
  ~TerminalRenderer() override;
  TerminalRenderer(const TerminalRenderer&) = delete;
  TerminalRenderer& operator=(const TerminalRenderer&) = delete;

  DisplayKind kind() const override { return kind_; }
  int columns() const override { return columns_; }
  int rows() const override { return rows_; }
  // Asking the terminal for its cursor means reading its answer from the keyboard side,
  // which is unreliable; the grid starts at the top-left cell.
  Position startCursor() const override { return Position{1, 1}; }
  // Starts curses, which enters the alternate screen. The Linux console has
  // none: what it shows is read back first, when the run may read it.
  void saveScreen() override;
  // Ends curses, which leaves the alternate screen; without one, paints the
  // user's screen again, or clears the screen in the default colours.
  void restoreScreen() override;
  void setCursorVisible(bool visible) override;
  // Draws at most once every 30 ms; what waits is drawn by a later call or by flush.
  void changed(const Grid& grid, Position cursor) override;
  void flush(const Grid& grid, Position cursor) override;
  void bell() override;
  bool waits() const override { return true; }
  void finish(const Grid& grid) override;

 private:
  void draw(const Grid& grid, Position cursor);
  void drawCell(int column, int row, const Cell& cell);
  short pairFor(int foreground, int background);

  int columns_;
  int rows_;
  DisplayKind kind_;
  bool utf8_ = false;
  ::screen* screen_ = nullptr;
  bool active_ = false;
  bool alternateScreen_ = true;
  std::optional<ConsoleContents> userScreen_;
  int colours_ = 0;
  bool cursorVisible_ = true;
  int rememberedVisibility_ = 1;
  std::vector<Cell> shown_;
  bool repaint_ = true;
  bool pending_ = false;
  std::chrono::steady_clock::time_point lastDraw_{};
  std::map<int, short> pairs_;
  short nextPair_ = 1;
};

}  // namespace loopbak
