#include "console/headless_renderer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "console/transcript.h"
#include "platform/sys.h"

namespace loopbak {

bool noColourRequested() {
  const char* value = std::getenv("NO_COLOR");
  return value != nullptr && value[0] != '\0';
}

HeadlessRenderer::HeadlessRenderer(int fd)
    : HeadlessRenderer(noColourRequested() ? DisplayKind::kMonochrome : DisplayKind::kColour, fd) {}

HeadlessRenderer::HeadlessRenderer(DisplayKind kind, int fd) : kind_(kind), fd_(fd) {}

void HeadlessRenderer::finish(const Grid& grid) {
  if (finished_) return;
  finished_ = true;
  const std::string text = transcript(grid);
  // Whatever the program wrote through stdio comes first.
  std::fflush(stdout);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t written = sys::write(fd_, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // a closed or full output: nothing more can be said there
    done += static_cast<size_t>(written);
  }
}

}  // namespace loopbak
