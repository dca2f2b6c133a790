/*
 * Drives the fault hook with real calls on /dev/null, so no fixture file is needed. Each test arms
 * a ScopedFault for one kind and number, makes calls and checks which of them failed. Unqualified
 * names such as open are looked up in loopbak::sys first; a :: prefix would name the platform's
 * own call instead.
 */
#include "support/fault_injection.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys.h"

namespace loopbak::sys {
namespace {

TEST(FaultInjection, StrikesOnlyTheNthCallOfItsKind) {
  ScopedFault fault({Call::kOpen, 2, ENOSPC});
  int first = open("/dev/null", O_RDONLY);
  ASSERT_GE(first, 0);
  EXPECT_EQ(open("/dev/null", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOSPC);
  int third = open("/dev/null", O_RDONLY);
  EXPECT_GE(third, 0);
  EXPECT_TRUE(faultStruck());
  EXPECT_EQ(callsSeen(Call::kOpen), 3);
  close(first);
  close(third);
}

TEST(FaultInjection, EveryCallOfAKindAndDisarm) {
  {
    // With nth 0 every write is struck, while the open before it is of another kind and goes
    // through.
    ScopedFault fault({Call::kWrite, 0, EIO});
    int fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(write(fd, "x", 1), -1);
    close(fd);
  }
  int fd = open("/dev/null", O_WRONLY);
  EXPECT_EQ(write(fd, "x", 1), 1);
  close(fd);
}

TEST(FaultInjection, AnyCountsAcrossKinds) {
  ScopedFault fault({Call::kAny, 2, EACCES});
  // This open is call 1 of any kind, so the write is call 2 and fails, and the close is call 3 and
  // succeeds.
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(close(fd), 0);
}

// Deletions run on several threads: every call is counted and traced whole,
// and the one struck call is struck exactly once (its read and close never
// happen).
TEST(FaultInjection, CallsFromSeveralThreadsAreAllSeen) {
  constexpr int kThreads = 8, kCalls = 2000;
  std::vector<int> failures(kThreads);
  {
    ScopedFault fault({Call::kOpen, 5000, EIO});
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&failures, t] {
        for (int i = 0; i < kCalls; ++i) {
          int fd = open("/dev/null", O_RDONLY);
          if (fd < 0) {
            // Each thread touches its own element only, so the vector needs no lock.
            ++failures[t];
          } else {
            char byte;
            EXPECT_EQ(read(fd, &byte, 1), 0);
            close(fd);
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(callsSeen(Call::kOpen), kThreads * kCalls);
    // 8 * 2000 = 16000 rounds of three calls make 48000; the struck open has no read and no close,
    // which leaves 47998.
    EXPECT_EQ(callsSeen(Call::kAny), 3 * kThreads * kCalls - 2);
    EXPECT_EQ(callTrace().size(), static_cast<size_t>(3 * kThreads * kCalls - 2));
    for (auto& entry : callTrace()) {
      if (entry != "open /dev/null" && entry != "read /dev/null" && entry != "close") {
        ADD_FAILURE() << entry;
        break;
      }
    }
  }
  int failed = 0;
  for (int f : failures) failed += f;
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace loopbak::sys
