#include "platform/stop_aware_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "platform/stop_signal.h"

namespace loopbak {
namespace {

// A pipe whose buffer is full: a write to it waits until it is drained.
void fill(int fd) {
  fcntl(fd, F_SETPIPE_SZ, 4096);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  while (write(fd, "x", 1) > 0) {
  }
  fcntl(fd, F_SETFL, 0);
}

std::string drain(int fd, size_t size) {
  std::string text(size, '\0');
  ssize_t got = read(fd, text.data(), size);
  return got < 0 ? std::string() : text.substr(0, static_cast<size_t>(got));
}

// Run in a child, since the stop it takes stays for the life of the process.
// Exit 0 when everything held; otherwise the number of the check that failed.
int stopScenario() {
  alarm(20);  // a wait without end fails the test instead of hanging it
  installStopSignals();
  int room[2], full[2];
  if (pipe(room) != 0 || pipe(full) != 0) return 1;
  fill(full[1]);
  if (!writeUnlessStopped(room[1], "before", stopSignal) || drain(room[0], 64) != "before")
    return 2;
  // A stop that comes while the write waits for a full pipe ends it.
  pid_t self = getpid();
  if (fork() == 0) {
    usleep(200 * 1000);
    kill(self, SIGTERM);
    _exit(0);
  }
  if (writeUnlessStopped(full[1], "blocked", stopSignal)) return 3;
  if (stopSignal() != SIGTERM) return 4;
  wait(nullptr);
  // After a stop: no further wait for a full pipe, but whatever has room still goes out.
  if (writeUnlessStopped(full[1], "again", stopSignal)) return 5;
  StopAwareOutput buffer(room[1], stopSignal);
  std::ostream stream(&buffer);
  stream << "after " << 143 << '\n' << std::flush;
  if (drain(room[0], 64) != "after 143\n") return 6;
  return 0;
}

TEST(WriteUnlessStopped, AStopEndsAWaitForAFullPipeAndNoLaterOneWaits) {
  pid_t child = fork();
  if (child == 0) _exit(stopScenario());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}

TEST(WriteUnlessStopped, WritesEverythingThatIsLongerThanOnePipeBuffer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text(20000, 'q');
  ASSERT_TRUE(writeUnlessStopped(fds[1], text, nullptr));
  close(fds[1]);
  std::string got;
  char block[4096];
  for (ssize_t n; (n = read(fds[0], block, sizeof block)) > 0;) got.append(block, n);
  close(fds[0]);
  EXPECT_EQ(got, text);
}

}  // namespace
}  // namespace loopbak
