/*
 * Applies the header's per-byte case rules to whole strings, working on copies.
 */
#include "platform/ascii_case.h"

namespace loopbak {

std::string upperAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = toUpperAscii(c);
  return result;
}

std::string lowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = toLowerAscii(c);
  return result;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so texts of unequal length can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toUpperAscii(a[i]) != toUpperAscii(b[i])) return false;
  }
  return true;
}

}  // namespace loopbak
