#include "services/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/sys.h"
#include "support/other_process_lock.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::LockKind;

TEST(HeldFile, SharedLockYieldsToAWriterThatLockedFirst) {
  for (LockKind kind : {LockKind::kFlockExclusive, LockKind::kOfdWrite, LockKind::kPosixWrite,
                        LockKind::kFlockShared}) {
    SCOPED_TRACE(testing::lockName(kind));
    testing::ScopedTempDir dir;
    std::string path = dir / "M";
    testing::writeFile(path, "being written");
    testing::OtherProcessLock writer(path, kind);
    ASSERT_TRUE(writer.locked());
    int fd = sys::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Another reader is no writer.
    EXPECT_EQ(lockShared(fd), kind == LockKind::kFlockShared);
    sys::close(fd);
  }
}

TEST(HeldFile, AWriterWaitsWhileTheFileIsHeld) {
  testing::ScopedTempDir dir;
  std::string path = dir / "M";
  testing::writeFile(path, "complete");
  int fd = sys::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(lockShared(fd));
  HeldFile held(fd);
  HeldFile moved = std::move(held);
  EXPECT_FALSE(held.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  for (LockKind kind : {LockKind::kFlockExclusive, LockKind::kOfdWrite, LockKind::kPosixWrite}) {
    EXPECT_FALSE(testing::otherProcessCanLock(path, kind)) << testing::lockName(kind);
  }
  EXPECT_TRUE(testing::otherProcessCanLock(path, LockKind::kFlockShared));
  moved.close();
  for (LockKind kind : {LockKind::kFlockExclusive, LockKind::kOfdWrite, LockKind::kPosixWrite}) {
    EXPECT_TRUE(testing::otherProcessCanLock(path, kind)) << testing::lockName(kind);
  }
}

}  // namespace
}  // namespace loopbak
