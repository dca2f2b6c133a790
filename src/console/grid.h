// The screen as plain data: rows of cells, each a code page 437 byte and a
// PC colour byte (background * 16 | foreground | 128 for blink).
#pragma once

#include <cstdint>
#include <vector>

namespace loopbak {

// One screen cell.
struct Cell {
  uint8_t ch = ' ';
  uint8_t colour = 0x07;
  // Set only for a border character that drawFrame wrote; any later write clears it.
  bool frame = false;
  bool operator==(const Cell&) const = default;
};

// A position, column and row counted from 1.
struct Position {
  int column = 1;
  int row = 1;
  bool operator==(const Position&) const = default;
};

// The cells of the screen in reading order.
struct Grid {
  int columns = 80;
  int rows = 25;
  std::vector<Cell> cells = std::vector<Cell>(80 * 25);

  Grid() = default;
  Grid(int columns, int rows) : columns(columns), rows(rows), cells(columns * rows) {}

  // The cell at (column, row), both from 1.
  Cell& at(int column, int row) { return cells[(row - 1) * columns + (column - 1)]; }
  const Cell& at(int column, int row) const { return cells[(row - 1) * columns + (column - 1)]; }
};

}  // namespace loopbak
