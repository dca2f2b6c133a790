#include "driver/directory_locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;

// Whether another process could take an exclusive lock on `path` right now.
bool lockableElsewhere(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class DirectoryLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(in_.c_str(), 0777), 0);
  }
  ScopedTempDir temp_;
  std::string out_ = temp_ / "out";
  std::string in_ = temp_ / "in";
};

TEST_F(DirectoryLocksTest, HeldUntilReleased) {
  DirectoryLocks locks;
  ASSERT_TRUE(locks.acquire({out_ + "/", in_}, nullptr));
  EXPECT_FALSE(lockableElsewhere(out_));
  EXPECT_FALSE(lockableElsewhere(in_));
  locks.release();
  EXPECT_TRUE(lockableElsewhere(out_));
  EXPECT_TRUE(lockableElsewhere(in_));
}

TEST_F(DirectoryLocksTest, NonDirectoriesAreLeftUnlocked) {
  testing::writeFile(temp_ / "file", "x");
  DirectoryLocks locks;
  EXPECT_TRUE(locks.acquire({temp_ / "file", temp_ / "missing", in_}, nullptr));
  EXPECT_FALSE(lockableElsewhere(in_));
}

void ignoreAlarm(int) {}

TEST_F(DirectoryLocksTest, WaitForAnotherRunEndsOnAStop) {
  DirectoryLocks first;
  ASSERT_TRUE(first.acquire({out_, in_}, nullptr));
  struct sigaction action {
  }, previous{};
  action.sa_handler = ignoreAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &previous);
  itimerval timer{{0, 50000}, {0, 50000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  int asked = 0;
  DirectoryLocks second;
  EXPECT_FALSE(second.acquire({in_, out_}, [&] { return ++asked >= 3; }));
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_GE(asked, 3);
}

TEST(ParseLockWait, TakesOnlyWholeSeconds) {
  struct Case {
    const char* text;
    std::optional<long long> seconds;
  };
  const Case cases[] = {
      {"240", 240}, {"0", 0},    {"007", 7},   {"999999", 999999}, {"1000000", {}},
      {"", {}},     {" 5", {}},  {"5 ", {}},   {"-5", {}},         {"+5", {}},
      {"5s", {}},   {"1e3", {}}, {"0x10", {}}, {"4\x9b", {}},
  };
  for (const Case& c : cases) {
    std::optional<std::chrono::seconds> got = parseLockWait(c.text);
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->count(), *c.seconds) << c.text;
    }
  }
}

TEST_F(DirectoryLocksTest, WaitForAnotherProcessEndsWhenTheTimeRunsOut) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    int fd = open(in_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  DirectoryLocks locks;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(locks.acquire({out_, in_}, nullptr, std::chrono::milliseconds(300)));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(locks.timedOut());
  EXPECT_EQ(locks.waitedPath(), in_);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(lockableElsewhere(out_)) << "what it had taken is given back";

  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(locks.acquire({out_, in_}, nullptr, std::chrono::milliseconds(0)));
  EXPECT_FALSE(locks.timedOut());
  EXPECT_FALSE(lockableElsewhere(in_));
}

TEST_F(DirectoryLocksTest, RunsNamingTheDirectoriesInEitherOrderNeverDeadlock) {
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      alarm(30);  // a deadlock ends the child by the alarm
      for (int round = 0; round < 300; ++round) {
        DirectoryLocks locks;
        if (!locks.acquire(
                i == 0 ? std::vector<std::string>{out_, in_} : std::vector<std::string>{in_, out_},
                nullptr)) {
          _exit(2);
        }
        usleep(100);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace loopbak
