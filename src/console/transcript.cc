#include "console/transcript.h"

namespace loopbak {

std::string transcript(const Grid& grid) {
  std::string out;
  std::string line;
  for (int row = 1; row <= grid.rows; ++row) {
    line.clear();
    for (int column = 1; column <= grid.columns; ++column) {
      const Cell& cell = grid.at(column, row);
      uint8_t byte = cell.ch;
      // Only cells drawn as a border are blanked: the same bytes inside data (a UTF-8 name
      // holds them as continuation bytes) must come through whole.
      if (cell.frame || byte == 0) {
        byte = ' ';
      } else if (byte < 0x20 || byte == 0x7F) {
        byte = '?';  // a control byte would act on whatever reads the transcript
      }
      line.push_back(static_cast<char>(byte));
    }
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(' ');
    out.append(line, first, last - first + 1);
    out.push_back('\n');
  }
  return out;
}

}  // namespace loopbak
