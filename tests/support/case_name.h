// Readable, stable names for the cases of a parameterised test.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace loopbak::testing {

// "C<index>_" and the letters and digits of `text`, at most 24 of them: the
// index keeps names unique, the text makes them readable, and neither
// changes from build to build (unlike the default, the case's raw bytes).
inline std::string caseName(size_t index, std::string_view text) {
  std::string name = "C" + std::to_string(index);
  if (index < 10) name.insert(1, "0");
  name += '_';
  size_t kept = 0;
  for (unsigned char c : text) {
    if (kept == 24) break;
    if (std::isalnum(c) && c < 0x80) {
      name += static_cast<char>(c);
      ++kept;
    }
  }
  return name;
}

}  // namespace loopbak::testing
