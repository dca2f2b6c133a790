/*
 * Drives a Console over a HeadlessRenderer that writes into a pipe, then reads the pipe to see
 * what came out.
 */
#include "console/headless_renderer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "console/console.h"

namespace loopbak {
namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

TEST(HeadlessRendererTest, WritesTheTranscriptOnceAtTheEnd) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  {
    HeadlessRenderer renderer(DisplayKind::kColour, nullptr, pipeFds[1]);
    EXPECT_EQ(renderer.columns(), 80);
    EXPECT_EQ(renderer.rows(), 25);
    EXPECT_EQ(renderer.startCursor(), (Position{1, 1}));
    EXPECT_FALSE(renderer.waits());
    Console console(renderer);
    console.saveScreen();
    console.hideCursor();
    console.clearScreen(14, 1);
    console.drawFrame(1, 1, 80, 3, kSingleLine, 14, 1);
    console.locate(3, 2);
    console.print("Title");
    console.printRaw("\a");
    console.restoreScreen();
    console.restoreCursor();
    console.finish();
    // The second call must add nothing, or the title would appear twice below.
    console.finish();
  }
  // readAll stops at end of file, which a pipe reports only once its write end is closed.
  close(pipeFds[1]);
  // Border, bell and the blank before the title leave no trace.
  EXPECT_EQ(readAll(pipeFds[0]), "Title\n");
  close(pipeFds[0]);
}

}  // namespace
}  // namespace loopbak
