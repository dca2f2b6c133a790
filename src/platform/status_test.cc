#include "platform/status.h"

#include <gtest/gtest.h>
#include <cerrno>

namespace loopbak {
namespace {

TEST(Status, NamesTheFailedStepAndItsError) {
  Status done;
  EXPECT_TRUE(done);
  EXPECT_EQ(done.error(), 0);
  EXPECT_EQ(done.step(), "");

  Status failed = Status::failed("rename", EXDEV);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), EXDEV);
  EXPECT_EQ(failed.step(), "rename");

  errno = ENOSPC;
  Status fromErrno = Status::fromErrno("write");
  EXPECT_FALSE(fromErrno);
  EXPECT_EQ(fromErrno.error(), ENOSPC);
}

// A call that failed without setting errno must not read as a success.
TEST(Status, AFailureIsNeverASuccess) {
  errno = 0;
  EXPECT_FALSE(Status::fromErrno("flush"));
  EXPECT_EQ(Status::failed("flush", 0).error(), EIO);
}

}  // namespace
}  // namespace loopbak
