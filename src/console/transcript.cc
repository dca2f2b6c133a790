#include "console/transcript.h"

#include "services/text.h"

namespace loopbak {
namespace {

// A terminal that honours C1 controls would read 0x9B as the start of an
// escape sequence, whether it comes as a byte of its own or as UTF-8.
void blankC1Controls(std::string& line) {
  for (size_t at = 0; at < line.size();) {
    const LeadCharacter next = leadCharacter(std::string_view(line).substr(at));
    if (next.c1) line.replace(at, next.length, next.length, '?');
    at += next.length;
  }
}

}  // namespace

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
    blankC1Controls(line);
    out.append(line, first, last - first + 1);
    out.push_back('\n');
  }
  return out;
}

}  // namespace loopbak
