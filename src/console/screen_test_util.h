// Helpers for the console's tests: rows of a grid as text and a renderer that records calls.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/cp437.h"
#include "console/grid.h"
#include "console/renderer.h"

namespace loopbak::testing {

// The bytes of one row, trailing blanks kept.
inline std::string rowBytes(const Grid& grid, int row) {
  std::string text;
  for (int column = 1; column <= grid.columns; ++column) {
    text.push_back(static_cast<char>(grid.at(column, row).ch));
  }
  return text;
}

// The colour bytes of one row.
inline std::vector<uint8_t> rowColours(const Grid& grid, int row) {
  std::vector<uint8_t> colours;
  for (int column = 1; column <= grid.columns; ++column) {
    colours.push_back(grid.at(column, row).colour);
  }
  return colours;
}

// Rows first to last as they look (UTF-8 glyphs), trailing blanks dropped, each with "\n".
inline std::string screenText(const Grid& grid, int first, int last) {
  std::string text;
  for (int row = first; row <= last; ++row) {
    std::string line;
    for (int column = 1; column <= grid.columns; ++column) {
      char32_t c = cp437ToUnicode(grid.at(column, row).ch);
      if (c < 0x80) {
        line.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        line.push_back(static_cast<char>(0xC0 | (c >> 6)));
        line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        line.push_back(static_cast<char>(0xE0 | (c >> 12)));
        line.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        line.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

// A golden screen under tests/fixtures/screens.
inline std::string goldenScreen(const std::string& name) {
  std::ifstream in(std::string(LOOPBAK_SOURCE_DIR) + "/tests/fixtures/screens/" + name,
                   std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A renderer that remembers what the console asked of it.
class RecordingRenderer : public Renderer {
 public:
  DisplayKind kindValue = DisplayKind::kColour;
  int columnsValue = 80;
  int rowsValue = 25;
  Position start{1, 1};
  std::vector<std::string> calls;  // "save", "restore", "hide", "show", "bell", "flush", "finish"
  int changes = 0;
  Position lastCursor;

  DisplayKind kind() const override { return kindValue; }
  int columns() const override { return columnsValue; }
  int rows() const override { return rowsValue; }
  Position startCursor() const override { return start; }
  void saveScreen() override { calls.push_back("save"); }
  void restoreScreen() override { calls.push_back("restore"); }
  void setCursorVisible(bool visible) override { calls.push_back(visible ? "show" : "hide"); }
  void changed(const Grid&, Position cursor) override {
    ++changes;
    lastCursor = cursor;
  }
  void flush(const Grid&, Position cursor) override {
    calls.push_back("flush");
    lastCursor = cursor;
  }
  void bell() override { calls.push_back("bell"); }
  bool waits() const override { return false; }
  void finish(const Grid&) override { calls.push_back("finish"); }
};

}  // namespace loopbak::testing
