// Letter case as this system knows it: A to Z and a to z only. Names and
// header lines are bytes, so no locale may change how they compare, and bytes
// above 127 have no case.
#pragma once

#include <string>
#include <string_view>

namespace loopbak {

constexpr bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

constexpr char toUpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char toLowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The text with a to z turned into A to Z; every other byte unchanged.
std::string upperAscii(std::string_view text);

// The text with A to Z turned into a to z; every other byte unchanged.
std::string lowerAscii(std::string_view text);

// Whether two texts are equal when ASCII letters are taken without case;
// every other byte must match exactly.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace loopbak
