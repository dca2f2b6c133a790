// The back end without a terminal: nothing is painted; the final grid goes to standard output
// as a transcript.
#pragma once

#include "console/renderer.h"
#include "platform/stop_aware_output.h"

namespace loopbak {

// Renders nothing while the run goes on and writes the transcript at its end.
class HeadlessRenderer : public Renderer {
 public:
  // A display of `kind` whose transcript goes to `fd`; a stop that
  // `stopSignal` tells of ends a wait for a full output.
  explicit HeadlessRenderer(DisplayKind kind, StopQuery stopSignal = nullptr, int fd = 1);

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
  StopQuery stopSignal_;
  int fd_;
  bool finished_ = false;
};

}  // namespace loopbak
