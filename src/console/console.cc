/*
 * Keeps the screen as a grid of cells with a 1-based cursor, and turns bytes into cell changes and
 * cursor moves. Bytes arrive through output, which uses the current colours, or through teletype,
 * which keeps the colour a cell has; printData skips both and calls put directly. Writing a cell
 * goes through put, then advance, which may wrap into lineFeed and from there into scrollUp. The
 * renderer is optional, so calls to it are guarded by a null check, and public methods that alter
 * the grid or cursor end by reporting through changed.
 */
#include "console/console.h"

#include <algorithm>

#include "console/frame_style.h"

namespace loopbak {
namespace {

constexpr uint8_t kTabWidth = 8;

}  // namespace

// The size is raised to at least 1 by 1, so the cursor has a cell to stand on and the clamps below
// get a valid range.
Console::Console(Renderer& renderer)
    : renderer_(&renderer),
      grid_(std::max(1, renderer.columns()), std::max(1, renderer.rows())),
      kind_(renderer.kind()) {
  Position start = renderer.startCursor();
  cursor_.column = std::clamp(start.column, 1, grid_.columns);
  cursor_.row = std::clamp(start.row, 1, grid_.rows);
}

Console::Console(int columns, int rows, DisplayKind kind)
    : grid_(std::max(1, columns), std::max(1, rows)), kind_(kind) {}

void Console::saveScreen() {
  if (renderer_ != nullptr) renderer_->saveScreen();
  changed();
}

// Grid and cursor stay as they are, and no change is reported.
void Console::restoreScreen() {
  if (renderer_ != nullptr) renderer_->restoreScreen();
}

void Console::hideCursor() {
  if (cursorHidden_) return;
  cursorHidden_ = true;
  if (renderer_ != nullptr) renderer_->setCursorVisible(false);
}

void Console::restoreCursor() {
  cursorHidden_ = false;
  if (renderer_ != nullptr) renderer_->setCursorVisible(true);
}

void Console::clearScreen(int foreground, int background) {
  setForeground(foreground);
  setBackground(background);
  defaultForeground_ = foreground_;
  defaultBackground_ = background_;
  // Blink is left out of the blanks: 14 on 1 gives 0x1E even while blink_ is 128.
  uint8_t colour = static_cast<uint8_t>(background_ * 16 | foreground_);
  std::fill(grid_.cells.begin(), grid_.cells.end(), Cell{' ', colour});
  cursor_ = Position{};
  changed();
}

void Console::drawFrame(int left, int top, int width, int height, int style, int foreground,
                        int background) {
  if (width < 1 || height < 1) return;
  const int savedForeground = foreground_;
  const int savedBackground = background_;
  // Foreground 1 shows as underline on a monochrome display, so the blues become normal and bright
  // white.
  if (kind_ == DisplayKind::kMonochrome) {
    if (foreground == 1) foreground = 7;
    if (foreground == 9) foreground = 15;
  }
  const uint8_t blank = static_cast<uint8_t>((background * 16 + foreground) & 0xFF);
  // The inside is written straight into the grid, clipped to the screen, so it neither moves the
  // cursor nor scrolls.
  for (int row = std::max(top, 1); row <= std::min(top + height - 1, grid_.rows); ++row) {
    for (int column = std::max(left, 1); column <= std::min(left + width - 1, grid_.columns);
         ++column) {
      grid_.at(column, row) = Cell{' ', blank};
    }
  }
  // The border takes its colour from colourByte, so the frame colours must be current while it is
  // drawn. Unlike the inside, it also picks up blink.
  setForeground(foreground);
  setBackground(background);

  const FrameStyle& set = style == kSingleLine ? kSingleFrame : kDoubleFrame;
  auto border = [&](int column, int row, uint8_t byte) {
    locate(column, row);
    put(byte, colourByte(), true);
  };
  const int right = left + width - 1;
  const int bottom = top + height - 1;
  border(left, top, set.topLeft);
  for (int column = left + 1; column <= right - 1; ++column) border(column, top, set.horizontal);
  border(right, top, set.topRight);
  for (int row = top + 1; row <= bottom - 1; ++row) {
    border(left, row, set.vertical);
    border(right, row, set.vertical);
  }
  border(left, bottom, set.bottomLeft);
  for (int column = left + 1; column <= right - 1; ++column) border(column, bottom, set.horizontal);
  border(right, bottom, set.bottomRight);

  // Only the colours are put back; the cursor stays where the bottom-right corner left it.
  foreground_ = savedForeground;
  background_ = savedBackground;
  changed();
}

void Console::locate(int column, int row) {
  if (column > grid_.columns) column = grid_.columns;
  // A row past the bottom lands on the row above the last: on 25 rows, 26 becomes 24.
  if (row > grid_.rows) row = grid_.rows - 1;
  cursor_.column = std::max(column, 1);
  cursor_.row = std::max(row, 1);
  changed();
}

void Console::printData(std::string_view text) {
  for (char c : text) put(static_cast<uint8_t>(c), colourByte(), false);
  changed();
}

void Console::printRaw(std::string_view bytes) {
  for (char c : bytes) teletype(static_cast<uint8_t>(c));
  changed();
}

void Console::resetColours() {
  foreground_ = defaultForeground_;
  background_ = defaultBackground_;
  blink_ = 0;
  reverseNote_ = false;
}

void Console::clearToColumn(int column) {
  column = std::min(column, grid_.columns);
  const int start = cursor_.column;
  // At or past the target nothing is written. From 21 to 80 it writes 60 spaces, and the last one
  // wraps the cursor.
  if (start >= column) return;
  // The spaces reach through the target column, except from right before it:
  // then one space, and a character that stands in the target column stays.
  const int count = start + 1 == column ? 1 : column - start + 1;
  for (int i = 0; i < count; ++i) output(' ');
  changed();
}

void Console::flush() {
  if (renderer_ != nullptr) renderer_->flush(grid_, cursor_);
}

void Console::finish() {
  if (renderer_ == nullptr) return;
  renderer_->flush(grid_, cursor_);
  renderer_->finish(grid_);
}

void Console::output(uint8_t byte) {
  switch (byte) {
    case 0:
      return;
    case 7:
    case 8:
    case 10:
    case 13:
      teletype(byte);
      return;
    case 9: {
      // The cells a tab passes keep their colours, as the system's own output leaves them.
      const int spaces = kTabWidth - (cursor_.column - 1) % kTabWidth;
      for (int i = 0; i < spaces; ++i) put(' ', -1, false);
      return;
    }
    default:
      put(byte, colourByte(), false);
  }
}

uint8_t Console::colourByte() const {
  // A background of 8 or more runs into the blink bit: 9 * 16 | 14 is 0x9E.
  return static_cast<uint8_t>((background_ * 16 | foreground_ | blink_) & 0xFF);
}

void Console::teletype(uint8_t byte) {
  switch (byte) {
    case 0:
      return;
    case 7:
      if (renderer_ != nullptr) renderer_->bell();
      return;
    case 8:
      if (cursor_.column > 1) --cursor_.column;
      return;
    case 10:
      lineFeed();
      return;
    case 13:
      cursor_.column = 1;
      return;
    default:
      // A tab has no case here, so it is written as a glyph in one cell.
      put(byte, -1, false);
  }
}

void Console::put(uint8_t byte, int colour, bool frame) {
  Cell& cell = grid_.at(cursor_.column, cursor_.row);
  cell.ch = byte;
  if (colour >= 0) cell.colour = static_cast<uint8_t>(colour);
  cell.frame = frame;
  advance();
}

void Console::advance() {
  if (++cursor_.column <= grid_.columns) return;
  // The column goes back to 1 before the line feed, so a scroll takes its colour from the first
  // cell of the last row.
  cursor_.column = 1;
  lineFeed();
}

void Console::lineFeed() {
  if (cursor_.row < grid_.rows) {
    ++cursor_.row;
  } else {
    scrollUp();
  }
}

void Console::scrollUp() {
  // Read before the move, which overwrites the rows; the new bottom row is blanked in this colour.
  const uint8_t colour = grid_.at(cursor_.column, cursor_.row).colour;
  auto& cells = grid_.cells;
  std::move(cells.begin() + grid_.columns, cells.end(), cells.begin());
  std::fill(cells.end() - grid_.columns, cells.end(), Cell{' ', colour});
}

void Console::changed() {
  if (renderer_ != nullptr) renderer_->changed(grid_, cursor_);
}

}  // namespace loopbak
