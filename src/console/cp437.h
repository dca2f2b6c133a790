// How code page 437 bytes look: the Unicode character of each glyph.
#pragma once

#include <cstdint>

namespace loopbak {

// The character that shows this cell byte; control bytes give their glyphs, 0 a blank.
char32_t cp437ToUnicode(uint8_t byte);

}  // namespace loopbak
