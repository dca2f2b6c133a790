#include "services/held_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "platform/sys.h"
#include "support/fault_injection.h"
#include "support/other_process_lock.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::LockKind;

// Opens `path` read-only and takes hold of it; gives the outcome's step.
Step holdStep(const std::string& path, ReadHold* hold, int* fd) {
  *fd = sys::open(path.c_str(), O_RDONLY);
  EXPECT_GE(*fd, 0);
  struct stat info {};
  fstat(*fd, &info);
  return holdForReading(*fd, info.st_size, hold).step();
}

// Whether the file can be held is asked of the kernel: a program that has it
// open for writing is not done, whatever lock it takes or not; a mere reader
// holds up nothing, whatever lock it takes. Without a lease (refused here),
// a lock taken through a writer's descriptor is a writer's.
TEST(HeldFile, OnlyAProgramThatMayWriteTheFileHoldsItUp) {
  struct Case {
    LockKind kind;
    bool leases;
    Step expected;
  };
  for (const Case& c : {Case{LockKind::kOpenForWriting, true, Step::kLease},
                        Case{LockKind::kFlockExclusive, true, Step::kLease},
                        Case{LockKind::kOfdWrite, true, Step::kLease},
                        Case{LockKind::kReaderFlockExclusive, true, Step::kNone},
                        Case{LockKind::kFlockShared, true, Step::kNone},
                        Case{LockKind::kFlockExclusive, false, Step::kLock},
                        Case{LockKind::kOfdWrite, false, Step::kLock},
                        Case{LockKind::kPosixWrite, false, Step::kLock},
                        Case{LockKind::kFlockShared, false, Step::kNone}}) {
    SCOPED_TRACE(std::string(testing::lockName(c.kind)) + (c.leases ? "" : ", no lease"));
    testing::ScopedTempDir dir;
    std::string path = dir / "M";
    testing::writeFile(path, "being written");
    testing::OtherProcessLock other(path, c.kind);
    ASSERT_TRUE(other.locked());
    std::optional<sys::ScopedFault> noLease;
    if (!c.leases) noLease.emplace(sys::Fault{sys::Call::kLease, 0, EACCES});
    ReadHold hold;
    int fd = -1;
    EXPECT_EQ(holdStep(path, &hold, &fd), c.expected);
    EXPECT_EQ(hold.leased, c.leases && c.expected == Step::kNone);
    sys::close(fd);
  }
}

// A writer that opens a held file is let through at once, and the run knows
// the file changed, even when the rewrite keeps its size and time stamps.
TEST(HeldFile, AWriterWhoOpensAHeldFileGoesOnAndIsSeen) {
  for (bool leases : {true, false}) {
    SCOPED_TRACE(leases ? "leased" : "no lease: the bytes tell");
    testing::ScopedTempDir dir;
    std::string path = dir / "M";
    testing::writeFile(path, "first text");
    std::optional<sys::ScopedFault> noLease;
    if (!leases) noLease.emplace(sys::Fault{sys::Call::kLease, 0, EACCES});
    ReadHold hold;
    int fd = -1;
    ASSERT_EQ(holdStep(path, &hold, &fd), Step::kNone);
    EXPECT_EQ(hold.leased, leases);
    EXPECT_TRUE(stillAsHeld(fd, hold));
    struct stat before {};
    fstat(fd, &before);
    const auto start = std::chrono::steady_clock::now();
    const pid_t writer = fork();
    if (writer == 0) {
      // The same size, and the old time stamps put back.
      int out = ::open(path.c_str(), O_WRONLY);
      if (out < 0 || ::pwrite(out, "other text", 10, 0) != 10) ::_exit(1);
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ::futimens(out, times);
      ::_exit(::close(out) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Far below the kernel's lease-break time (45 s by default).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(writerOpened(fd, hold), leases);
    EXPECT_FALSE(stillAsHeld(fd, hold));
    sys::close(fd);
  }
}

}  // namespace
}  // namespace loopbak
