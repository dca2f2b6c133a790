// The back end without a terminal: nothing is painted; the final grid goes to standard output
// as a transcript.
#pragma once

#include "console/renderer.h"

namespace loopbak {

// Whether NO_COLOR asks for no colours (set and not empty).
bool noColourRequested();

// Renders nothing while the run goes on and writes the transcript at its end.
class HeadlessRenderer : public Renderer {
 public:
  // Colour unless NO_COLOR asks otherwise; `fd` receives the transcript.
  explicit HeadlessRenderer(int fd = 1);
  // A renderer of a given kind, for tests.
  HeadlessRenderer(DisplayKind kind, int fd);

  DisplayKind kind() const override { return kind_; }
  int columns() const override { return 80; }
  int rows() const override { return 25; }
  Position startCursor() const override { return Position{1, 1}; }
  void saveScreen() override {}
  void restoreScreen() override {}
  void setCursorVisible(bool) override {}
  void changed(const Grid&, Position) override {}
  void flush(const Grid&, Position) override {}
  void bell() override {}
  bool waits() const override { return false; }
  // Writes the transcript once; later calls write nothing.
  void finish(const Grid& grid) override;

 private:
  DisplayKind kind_;
  int fd_;
  bool finished_ = false;
};

}  // namespace loopbak
