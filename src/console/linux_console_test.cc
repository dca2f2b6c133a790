/*
 * Tests parsing and repainting on bytes built in memory, so no virtual console is needed. The
 * helpers vcsa and vcsu build the two inputs of parseConsoleContents, while the repaint test fills
 * a ConsoleContents by hand and compares the exact output. The last test passes real descriptors
 * that must be refused.
 */
#include "console/linux_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

namespace loopbak {
namespace {

// The bytes of /dev/vcsaN for a console of `rows` by `columns` cells with
// the cursor at (x, y): each cell holds `glyphs` (repeated) in `attribute`.
std::string vcsa(int rows, int columns, int x, int y, std::string_view glyphs, uint8_t attribute) {
  std::string bytes = {static_cast<char>(rows), static_cast<char>(columns), static_cast<char>(x),
                       static_cast<char>(y)};
  for (int i = 0; i < rows * columns; ++i) {
    // The glyphs repeat over the cells, so "ab\xC4" fills six cells as two equal rows. An empty
    // text would divide by zero here.
    bytes.push_back(glyphs[static_cast<size_t>(i) % glyphs.size()]);
    bytes.push_back(static_cast<char>(attribute));
  }
  return bytes;
}

// The bytes of /dev/vcsuN for these characters.
std::string vcsu(const std::u32string& characters) {
  std::string bytes(characters.size() * 4, '\0');
  // Copies the characters in the machine's own byte order, as the parser reads them back.
  std::memcpy(bytes.data(), characters.data(), bytes.size());
  return bytes;
}

TEST(LinuxConsole, ContentsFromTheConsoleFiles) {
  std::optional<ConsoleContents> plain = parseConsoleContents(vcsa(2, 3, 1, 1, "ab\xC4", 0x07), "");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->rows, 2);
  EXPECT_EQ(plain->columns, 3);
  EXPECT_EQ(plain->cursorColumn, 1);
  EXPECT_EQ(plain->cursorRow, 1);
  EXPECT_EQ(plain->characters,
            (std::vector<char32_t>{U'a', U'b', U'\u2500', U'a', U'b', U'\u2500'}))
      << "without vcsu the glyphs are code page 437";
  EXPECT_EQ(plain->attributes, std::vector<uint8_t>(6, 0x07));

  // The glyph bytes are both "?", so the expected characters can come only from the vcsu bytes.
  std::optional<ConsoleContents> unicode =
      parseConsoleContents(vcsa(1, 2, 0, 0, "??", 0x1E), vcsu(U"\u00e9\u20ac"));
  ASSERT_TRUE(unicode);
  EXPECT_EQ(unicode->characters, (std::vector<char32_t>{U'\u00e9', U'\u20ac'}));

  // Each case breaks one rule. A 2 by 3 console needs 4 + 2 * 6 = 16 vcsa bytes, so 10 and 18
  // fail; its vcsu needs 24, and five characters give 20. Columns count from 0, so cursor column 3
  // is just outside.
  struct Bad {
    const char* why;
    std::string vcsa, vcsu;
  } bad[] = {
      {"no header", "\x02\x03", ""},
      {"no cells", vcsa(0, 80, 0, 0, "x", 7), ""},
      {"cells missing", vcsa(2, 3, 0, 0, "x", 7).substr(0, 10), ""},
      {"cells too many", vcsa(2, 3, 0, 0, "x", 7) + "x\x07", ""},
      {"vcsu of another size", vcsa(2, 3, 0, 0, "x", 7), vcsu(U"abcde")},
      {"cursor outside", vcsa(2, 3, 3, 0, "x", 7), ""},
  };
  for (const Bad& b : bad) EXPECT_FALSE(parseConsoleContents(b.vcsa, b.vcsu)) << b.why;
}

TEST(LinuxConsole, RepaintSetsEachRunOfColoursAndPutsTheCursorBack) {
  ConsoleContents contents;
  contents.rows = 2;
  contents.columns = 2;
  contents.cursorColumn = 1;
  contents.cursorRow = 1;
  contents.characters = {U'A', U'\u00e9', U'\x1b', U'\u0085'};
  // Grey on black; bright yellow on blue; blinking red on cyan, twice.
  contents.attributes = {0x07, 0x1E, 0xB4, 0xB4};
  // 0x1E has the bright bit, foreground 6 and background 1, which become 1, 33 and 44 in ANSI
  // order. 0xB4 has the blink bit, foreground 4 and background 3, hence 5, 31 and 46, sent once
  // for both cells.
  EXPECT_EQ(repaintBytes(contents, true),
            "\x1b[0m"
            "\x1b[1;1H\x1b[0;37;40mA\x1b[0;1;33;44m\xc3\xa9"
            "\x1b[2;1H\x1b[0;5;31;46m  "
            "\x1b[0m\x1b[2;2H")
      << "no control character of the contents gets out";
  const std::string ascii = "\x1b[0m\x1b[1;1H\x1b[0;37;40mA\x1b[0;1;33;44m?";
  EXPECT_EQ(repaintBytes(contents, false).substr(0, ascii.size()), ascii)
      << "outside UTF-8 only ASCII goes out";
}

TEST(LinuxConsole, OnlyAVirtualConsoleIsOne) {
  // A character device too, so it is the device number that must rule it out.
  int null = open("/dev/null", O_RDONLY);
  ASSERT_GE(null, 0);
  EXPECT_FALSE(isLinuxConsole(null));
  EXPECT_FALSE(readConsoleContents(null));
  close(null);
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  EXPECT_FALSE(isLinuxConsole(master)) << "a pseudo-terminal is no console";
  close(master);
}

}  // namespace
}  // namespace loopbak
