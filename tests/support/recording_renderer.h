// A renderer for tests that records what the console asks of it.
#pragma once

#include <string>
#include <vector>

#include "console/renderer.h"

namespace loopbak::testing {

// Remembers the console's calls; draws nothing.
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
