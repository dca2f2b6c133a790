/*
 * Turns the final grid into transcript text and writes it to the descriptor at the first finish
 * call.
 */
#include "console/headless_renderer.h"

#include <cstdio>
#include <string>

#include "console/transcript.h"
#include "platform/stop_aware_output.h"

namespace loopbak {

HeadlessRenderer::HeadlessRenderer(DisplayKind kind, StopQuery stopSignal, int fd)
    : kind_(kind), stopSignal_(std::move(stopSignal)), fd_(fd) {}

void HeadlessRenderer::finish(const Grid& grid) {
  if (finished_) return;
  // Set before the write, so output cut short by a stop is not tried again.
  finished_ = true;
  const std::string text = transcript(grid);
  // Whatever the program wrote through stdio comes first.
  std::fflush(stdout);
  writeUnlessStopped(fd_, text, stopSignal_);
}

}  // namespace loopbak
