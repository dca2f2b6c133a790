// The Linux console (a virtual terminal) has no alternate screen: what the
// user had on it is read back from /dev/vcsaN and /dev/vcsuN before the run
// paints, and painted again at its end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// What a virtual console showed: its cells, row by row, and its cursor.
struct ConsoleContents {
  int rows = 0;
  int columns = 0;
  int cursorColumn = 0;  // from 0
  int cursorRow = 0;     // from 0
  std::vector<char32_t> characters;
  std::vector<uint8_t> attributes;  // VGA form: foreground in bits 0-3, background in 4-7
};

// Whether descriptor `fd` is a Linux virtual console (tty1 to tty63).
bool isLinuxConsole(int fd);

// The contents from the bytes of /dev/vcsaN (a header of rows, columns and
// the cursor, then a glyph and an attribute byte for each cell) and of
// /dev/vcsuN (a 32-bit character for each cell; empty when the kernel has
// none, and the glyphs count as code page 437). nullopt when they do not fit
// together.
std::optional<ConsoleContents> parseConsoleContents(std::string_view vcsa, std::string_view vcsu);

// The contents of the virtual console that `fd` is, when the run may read them.
std::optional<ConsoleContents> readConsoleContents(int fd);

// The bytes that paint the contents again and put the cursor back, in the
// console's own sequences; characters go out as UTF-8 when `utf8`, else only
// ASCII ones ("?" for the rest). No control character of the contents gets
// out. The colours are the default ones afterwards.
std::string repaintBytes(const ConsoleContents& contents, bool utf8);

}  // namespace loopbak
