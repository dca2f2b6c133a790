#include "platform/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/fault_injection.h"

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
  int fd = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(close(fd), 0);
}

}  // namespace
}  // namespace loopbak::sys
