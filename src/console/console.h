// The text screen: a cursor, current and default colours, and the rules by
// which characters reach the grid. A renderer shows the grid.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/grid.h"
#include "console/renderer.h"

namespace loopbak {

// Frame line styles.
inline constexpr int kSingleLine = 1;
inline constexpr int kDoubleLine = 2;

// The console of the run.
class Console {
 public:
  // A console over `renderer`, which outlives it: its size, kind and start cursor.
  explicit Console(Renderer& renderer);
  // A console on a bare grid without renderer, for tests.
  Console(int columns, int rows, DisplayKind kind);

  // Saves the user's screen.
  void saveScreen();
  // Puts the user's screen back; cursor position and shape do not change.
  void restoreScreen();
  // Hides the cursor; a second call changes nothing.
  void hideCursor();
  // Gives the cursor back its visibility.
  void restoreCursor();
  // Blanks the screen in these colours, cursor to (1, 1); they become the defaults.
  void clearScreen(int foreground, int background);
  // A blanked rectangle with a border; colours are restored afterwards.
  void drawFrame(int left, int top, int width, int height, int style, int foreground,
                 int background);
  // Moves the cursor; positions beyond the screen are brought onto it.
  void locate(int column, int row);
  // Writes one of the program's own texts, with colour markup.
  void print(std::string_view literal);
  // Writes a data text in the current colours, no markup: every byte, a
  // control byte too, becomes one cell showing its glyph, so data from
  // outside never moves the cursor or sounds the bell.
  void printData(std::string_view text);
  // Writes bytes through the teletype rules, keeping each cell's colour; 0 writes nothing.
  void printRaw(std::string_view bytes);
  // Current colours back to the defaults, blink off, reverse note cleared.
  void resetColours();
  // Spaces in the current colours from the cursor through `column` (at most the last).
  void clearToColumn(int column);
  // Draws what is pending (before waits and at the end).
  void flush();
  // The run is over: the renderer shows or writes the final grid.
  void finish();

  const Grid& grid() const { return grid_; }
  Position cursor() const { return cursor_; }
  bool cursorHidden() const { return cursorHidden_; }
  DisplayKind kind() const { return kind_; }
  int foreground() const { return foreground_; }
  int background() const { return background_; }
  int blink() const { return blink_; }
  int defaultForeground() const { return defaultForeground_; }
  int defaultBackground() const { return defaultBackground_; }
  bool reverseNote() const { return reverseNote_; }

  // Colour fields, for the markup.
  void setForeground(int value) { foreground_ = value & 0xFF; }
  void setBackground(int value) { background_ = value & 0xFF; }
  void setBlink(int value) { blink_ = value; }
  void setDefaultBackground(int value) { defaultBackground_ = value & 0xFF; }
  void setReverseNote(bool value) { reverseNote_ = value; }

 private:
  uint8_t colourByte() const;
  void output(uint8_t byte);    // one byte by the character rules, in the current colours
  void teletype(uint8_t byte);  // writes keeping the cell's colour
  void put(uint8_t byte, int colour, bool frame);  // colour < 0 keeps the cell's
  void advance();
  void lineFeed();
  void scrollUp();
  void changed();

  Renderer* renderer_ = nullptr;
  Grid grid_;
  DisplayKind kind_ = DisplayKind::kColour;
  Position cursor_;
  bool cursorHidden_ = false;
  int foreground_ = 7;
  int background_ = 0;
  int blink_ = 0;
  int defaultForeground_ = 7;
  int defaultBackground_ = 0;
  bool reverseNote_ = false;
};

}  // namespace loopbak
