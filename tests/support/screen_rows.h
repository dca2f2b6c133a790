// Reading screens in tests: rows of cells as text, and the golden screens.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "console/cp437.h"
#include "console/grid.h"

namespace loopbak::testing {

// A row of cells as text, first column first, nothing trimmed: each cell
// gives `textOf(cell)` (a byte or a string).
template <typename Row, typename TextOf>
std::string rowText(const Row& row, TextOf textOf) {
  std::string text;
  for (const auto& cell : row) text += std::invoke(textOf, cell);
  return text;
}

// The cells of row `row` (from 1) of a grid.
inline std::span<const Cell> gridRow(const Grid& grid, int row) {
  return std::span<const Cell>(grid.cells).subspan((row - 1) * grid.columns, grid.columns);
}

// Row `row` of a grid as its code page 437 bytes, nothing trimmed.
inline std::string rowText(const Grid& grid, int row) {
  return rowText(gridRow(grid, row), [](const Cell& cell) { return static_cast<char>(cell.ch); });
}

// The colour bytes of one row.
inline std::vector<uint8_t> rowColours(const Grid& grid, int row) {
  std::vector<uint8_t> colours;
  for (const Cell& cell : gridRow(grid, row)) colours.push_back(cell.colour);
  return colours;
}

// The UTF-8 text of the glyph a cell shows.
inline std::string glyphOf(const Cell& cell) {
  const char32_t c = cp437ToUnicode(cell.ch);
  std::string text;
  if (c < 0x80) {
    text.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xE0 | (c >> 12)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return text;
}

// Rows first to last as they look (UTF-8 glyphs), trailing blanks dropped, each with "\n".
inline std::string screenText(const Grid& grid, int first, int last) {
  std::string text;
  for (int row = first; row <= last; ++row) {
    std::string line = rowText(gridRow(grid, row), glyphOf);
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

}  // namespace loopbak::testing
