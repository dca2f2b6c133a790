// The lines a reader of plain lines hands over one at a time: those that
// begin with one of a few marked texts. Any other line can neither be nor
// begin with one of them.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

class LineStarts {
 public:
  // Marks the lines that begin with `text`.
  void mark(std::string_view text) {
    texts_.emplace_back(text);
    if (text.size() < 2) {
      byPairs_ = false;  // no pair tells such a text
    } else {
      pairs_.set(pair(text[0], text[1]));
    }
  }
  // Whether `line` (without its end) begins with a marked text. The first
  // two bytes rule out most lines at once.
  bool begins(std::string_view line) const {
    if (byPairs_ && (line.size() < 2 || !pairs_.test(pair(line[0], line[1])))) return false;
    for (const std::string& text : texts_) {
      if (line.starts_with(text)) return true;
    }
    return false;
  }

 private:
  static size_t pair(char first, char second) {
    return static_cast<unsigned char>(first) * 256u + static_cast<unsigned char>(second);
  }

  std::bitset<256 * 256> pairs_;
  std::vector<std::string> texts_;
  bool byPairs_ = true;
};

}  // namespace loopbak
