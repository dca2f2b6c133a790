/*
 * Compares cp437ToUnicode with fixed byte and character pairs for borders and control glyphs, then
 * runs it over the full byte range to show that no result is a control character.
 */
#include "console/cp437.h"

#include <gtest/gtest.h>

namespace loopbak {
namespace {

TEST(Cp437Test, FrameBytesAreBoxDrawingCharacters) {
  struct Case {
    uint8_t byte;
    char32_t shown;
  };
  const Case cases[] = {
      {0xC4, U'─'}, {0xC0, U'└'}, {0xD9, U'┘'}, {0xDA, U'┌'}, {0xBF, U'┐'}, {0xB3, U'│'},
      {0xCD, U'═'}, {0xC8, U'╚'}, {0xBC, U'╝'}, {0xC9, U'╔'}, {0xBB, U'╗'}, {0xBA, U'║'},
  };
  // The cast makes a failure print the byte as a number; a uint8_t would be streamed as a
  // character.
  for (const Case& c : cases) EXPECT_EQ(cp437ToUnicode(c.byte), c.shown) << int(c.byte);
}

TEST(Cp437Test, ControlBytesShowTheirGlyphs) {
  struct Case {
    uint8_t byte;
    char32_t shown;
  };
  const Case cases[] = {
      {0x00, U' '},      {0x01, U'☺'}, {0x07, U'•'}, {0x08, U'◘'}, {0x09, U'○'},
      {0x0A, U'◙'},      {0x0D, U'♪'}, {0x1B, U'←'}, {0x1F, U'▼'}, {0x7F, U'⌂'},
      {0xFF, U'\u00A0'}, {0x80, U'Ç'}, {0xE1, U'ß'}, {0xDB, U'█'},
  };
  for (const Case& c : cases) EXPECT_EQ(cp437ToUnicode(c.byte), c.shown) << int(c.byte);
}

TEST(Cp437Test, PrintableAsciiStaysAndNoByteBecomesAControlCharacter) {
  for (int byte = 0x20; byte < 0x7F; ++byte) EXPECT_EQ(cp437ToUnicode(byte), char32_t(byte));
  for (int byte = 0; byte < 256; ++byte) {
    const char32_t shown = cp437ToUnicode(static_cast<uint8_t>(byte));
    // Byte 0xFF passes narrowly: its U+00A0 lies just past the excluded range 0x80 to 0x9F.
    EXPECT_TRUE(shown >= 0x20 && shown != 0x7F && !(shown >= 0x80 && shown < 0xA0)) << byte;
  }
}

}  // namespace
}  // namespace loopbak
