/*
 * Checks that a Status keeps its step and error, and that a failure stays a failure even when the
 * error given is 0.
 */
#include "platform/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace loopbak {
namespace {

TEST(Status, NamesTheFailedStepAndItsError) {
  Status done;
  EXPECT_TRUE(done);
  EXPECT_EQ(done.error(), 0);
  EXPECT_EQ(done.step(), Step::kNone);
  EXPECT_EQ(done.stepText(), "");

  Status failed = Status::failed(Step::kRename, EXDEV);
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.error(), EXDEV);
  EXPECT_EQ(failed.step(), Step::kRename);
  EXPECT_EQ(failed.stepText(), "rename");
  EXPECT_EQ(failed.errorText(), std::strerror(EXDEV));

  // Set just before the call, since fromErrno reads errno at that moment.
  errno = ENOSPC;
  Status fromErrno = Status::fromErrno(Step::kWrite);
  EXPECT_FALSE(fromErrno);
  EXPECT_EQ(fromErrno.error(), ENOSPC);
  EXPECT_EQ(fromErrno.stepText(), "write");
}

// A call that failed without setting errno must not read as a success.
TEST(Status, AFailureIsNeverASuccess) {
  // With errno at 0 the constructor puts EIO in its place, so the result tests false.
  errno = 0;
  EXPECT_FALSE(Status::fromErrno(Step::kFlush));
  EXPECT_EQ(Status::failed(Step::kFlush, 0).error(), EIO);
}

}  // namespace
}  // namespace loopbak
