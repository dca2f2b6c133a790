// The lines a reader of plain lines hands over one at a time: those that
// begin with one of a few marked texts' first two bytes. A line that begins
// otherwise cannot be, or begin with, any of those texts.
#pragma once

#include <array>
#include <bitset>
#include <string_view>

namespace loopbak {

class LineStarts {
 public:
  // Marks the lines that begin as `text` does (at least two bytes long).
  void mark(std::string_view text) {
    const auto first = static_cast<unsigned char>(text[0]);
    firsts_[first] = true;
    pairs_.set(first * 256u + static_cast<unsigned char>(text[1]));
  }
  // Whether some marked text begins with this byte: only then does the next
  // byte tell.
  bool marksFirst(unsigned char first) const { return firsts_[first]; }
  bool marks(unsigned char first, unsigned char second) const {
    return pairs_.test(first * 256u + second);
  }

 private:
  std::array<bool, 256> firsts_{};
  std::bitset<256 * 256> pairs_;
};

}  // namespace loopbak
