// Texts are byte strings (std::string) of any length. Every text taken from
// outside (parameters, lines, names found on disk) is data and is used as it
// stands; only its showing on a terminal or in a log is escaped.
#pragma once

#include <string>
#include <string_view>

namespace loopbak {

// Decimal digits grouped by threes with commas, with a leading minus sign.
std::string numberText(long long value);

// The first character of a text: its bytes (a well-formed UTF-8 sequence, else
// a single byte) and whether a terminal may take it for a C1 control
// (U+0080 to U+009F as UTF-8, or a lone byte 0x80 to 0x9F).
struct LeadCharacter {
  size_t length = 0;
  bool c1 = false;
};
LeadCharacter leadCharacter(std::string_view text);

// The text with its control bytes (0 to 31, 127 and C1 controls) written as
// "\xHH", so a name from outside can be shown on a terminal without acting on
// it; valid UTF-8 text stays as it is.
std::string visibleText(std::string_view text);

}  // namespace loopbak
