// Reading the console's grid as text, the way the headless transcript shows it.
#pragma once

#include <string>
#include <vector>

#include "console/grid.h"

namespace loopbak::testing {

// Row `row` of the grid as its 80 (or so) characters, nothing trimmed.
inline std::string rowText(const Grid& grid, int row) {
  std::string text;
  for (int column = 1; column <= grid.columns; ++column) {
    text += static_cast<char>(grid.at(column, row).ch);
  }
  return text;
}

// The code page 437 box-drawing characters, which the transcript blanks.
inline bool isFrameChar(unsigned char c) { return c >= 0xB3 && c <= 0xDA; }

// The headless transcript of a grid: every row that is not blank, frame
// characters blanked, blanks trimmed at both ends, one line each.
inline std::vector<std::string> transcriptOf(const Grid& grid) {
  std::vector<std::string> lines;
  for (int row = 1; row <= grid.rows; ++row) {
    std::string text = rowText(grid, row);
    for (char& c : text) {
      if (isFrameChar(static_cast<unsigned char>(c))) c = ' ';
    }
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    lines.push_back(text.substr(first, text.find_last_not_of(' ') - first + 1));
  }
  return lines;
}

}  // namespace loopbak::testing
