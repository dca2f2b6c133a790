#include "platform/read_lease.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/sys.h"
#include "support/fault_injection.h"
#include "support/other_process_lock.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// A file of mail in `dir`, open read-only as the run opens a source.
struct Mail {
  explicit Mail(const ScopedTempDir& dir) : path(dir / "M") {
    writeFile(path, "mail");
    fd = sys::open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
  }
  ~Mail() { sys::close(fd); }
  Mail(const Mail&) = delete;
  Mail& operator=(const Mail&) = delete;

  std::string path;
  int fd = -1;
};

// A lease is had only while no one has the file open for writing; the
// kernel says so, whatever locks the writer takes or not.
TEST(ReadLease, IsHeldUnlessAnotherProgramHasTheFileOpenForWriting) {
  ScopedTempDir dir;
  {
    Mail mail(dir);
    EXPECT_EQ(takeReadLease(mail.fd), LeaseOutcome::kHeld);
    EXPECT_FALSE(leaseBroken(mail.fd));
  }
  testing::OtherProcessLock writer(dir / "M", testing::LockKind::kOpenForWriting);
  ASSERT_TRUE(writer.locked());
  Mail mail(dir);
  EXPECT_EQ(takeReadLease(mail.fd), LeaseOutcome::kBeingWritten);
  EXPECT_FALSE(leaseBroken(mail.fd)) << "no lease was had, so none broke";
}

// A writer who opens a leased file breaks the lease: the run gives it back
// at once, so the writer's open goes on far inside the kernel's lease-break
// time, and the run knows of it.
TEST(ReadLease, AWriterBreaksItAndIsLetThroughAtOnce) {
  ScopedTempDir dir;
  Mail mail(dir);
  ASSERT_EQ(takeReadLease(mail.fd), LeaseOutcome::kHeld);
  const auto start = std::chrono::steady_clock::now();
  const pid_t writer = fork();
  if (writer == 0) {
    const int out = ::open(mail.path.c_str(), O_WRONLY);
    ::_exit(out >= 0 && ::close(out) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(leaseBroken(mail.fd));
}

// No lease to be had (not the owner, a file system without them): the caller
// falls back on locks and hashes. Only EAGAIN says a writer is there.
TEST(ReadLease, ARefusedLeaseIsUnavailableAndOnlyEagainIsAWriter) {
  ScopedTempDir dir;
  Mail mail(dir);
  for (int error : {EACCES, EINVAL, EAGAIN}) {
    SCOPED_TRACE(error);
    sys::ScopedFault refused({sys::Call::kLease, 0, error});
    EXPECT_EQ(takeReadLease(mail.fd),
              error == EAGAIN ? LeaseOutcome::kBeingWritten : LeaseOutcome::kUnavailable);
    EXPECT_FALSE(leaseBroken(mail.fd));
  }
  EXPECT_EQ(takeReadLease(-1), LeaseOutcome::kUnavailable);
  EXPECT_FALSE(leaseBroken(-1));
}

}  // namespace
}  // namespace loopbak
