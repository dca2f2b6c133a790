/*
 * Tests WorkDirectory::open against real directories: a spool in a temporary directory is
 * prepared, opened, handed over as a descriptor, and the result is compared with what lstat
 * reports on disk. The first test makes the directory and takes it again, the second puts unfit
 * things at its name, the third has the making itself fail, and the last runs the ownership rules
 * as root. Cases that need root are passed over for other users, so a run as an ordinary user
 * covers less. Process-wide state, such as the creation mask, has to be put back within the test
 * that changes it.
 */
#include "convert/work_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <iostream>
#include <string>

#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;

// Serves as both user and group id. The text expected for another owner's directory spells the
// number out, so the two must change together.
constexpr uid_t kNobody = 65534;

// Holds a directory open for one scope. WorkDirectory::open only borrows the descriptor, so
// closing it stays with this type.
struct Held {
  explicit Held(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY)) {}
  ~Held() { ::close(fd); }
  int fd;
};

std::string workPath(const ScopedTempDir& spool) { return spool / std::string(kWorkDirectoryName); }

// Uses lstat, so a link at the path is described itself and not its target; the checks that a link
// was left alone depend on that. A failure is recorded but does not stop the test, and the zeroed
// struct is returned.
struct stat statOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(WorkDirectory, IsMadePrivateAndHeldWhereNoneStood) {
  ScopedTempDir spool;
  // mkdirat asks for 0700, and 0700 & ~0277 leaves 0500, so the 0700 expected below can only come
  // from the fchmod that follows the making.
  const mode_t mask = umask(0277);  // a mask that would leave the run unable to write there
  // The spool's descriptor is closed when the lambda returns, so the checks below also show that
  // the work directory's own descriptor does not depend on it.
  WorkDirectory work = [&] {
    Held held(spool.path());
    return WorkDirectory::open(held.fd);
  }();
  // Restored before the first ASSERT, which would leave the test early and let the mask reach
  // later tests.
  umask(mask);
  ASSERT_TRUE(work.valid()) << work.faultText();
  EXPECT_TRUE(work.status());
  EXPECT_TRUE(work.made());
  const struct stat info = statOf(workPath(spool));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
  struct stat held {};
  ASSERT_EQ(fstat(work.fd(), &held), 0);
  EXPECT_EQ(held.st_ino, info.st_ino) << "the descriptor is the directory that stands there";
  // A file made through it lands inside it.
  const int file = openat(work.fd(), "x", O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(file, 0);
  close(file);
  EXPECT_TRUE(testing::exists(workPath(spool) + "/x"));

  // The next run takes the same directory as it is.
  Held again(spool.path());
  // Here mkdirat fails with EEXIST, which is no refusal: the directory found passes the owner and
  // mode checks, and made() stays false.
  WorkDirectory second = WorkDirectory::open(again.fd);
  EXPECT_TRUE(second.valid()) << second.faultText();
  EXPECT_FALSE(second.made());
}

// Whoever may write the spool can put anything at the work directory's
// name. None of it is followed, opened for writing, or given a mode or an
// owner: the run refuses it and says what it found.
TEST(WorkDirectory, AnythingButTheRunsOwnPrivateDirectoryIsRefusedAndLeftAsItIs) {
  struct Case {
    const char* what;
    bool needsRoot;
    std::function<void(const std::string& at, const std::string& spool)> make;
    WorkDirectoryFault fault;
    int error;
    const char* text;
  };
  // Gives a maker for a directory with exactly this mode and owner. The chmod is needed because
  // mkdir's mode is cut by the creation mask: under 022, 0770 would become 0750 and the
  // group-write check would not fire. The chown is left out for the run's own user, so those cases
  // work without root.
  const auto directory = [](mode_t mode, uid_t owner) {
    return [mode, owner](const std::string& at, const std::string&) {
      ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
      ASSERT_EQ(chmod(at.c_str(), mode), 0);
      if (owner != geteuid()) {
        ASSERT_EQ(chown(at.c_str(), owner, owner), 0);
      }
    };
  };
  const Case cases[] = {
      {"a file", false,
       [](const std::string& at, const std::string&) { testing::writeFile(at, "mail?"); },
       WorkDirectoryFault::kNoDirectory, ENOTDIR, "something other than a directory stands there"},
      {"a link to a private directory", false,
       [](const std::string& at, const std::string& spool) {
         // The target is private and the run's own, so it would pass the owner and mode checks if
         // the link were followed; only the refusal to follow links keeps it out.
         ASSERT_EQ(mkdir((spool + "/elsewhere").c_str(), 0700), 0);
         ASSERT_EQ(symlink("elsewhere", at.c_str()), 0);
       },
       WorkDirectoryFault::kLink, ELOOP, "a symbolic link stands there"},
      {"a dangling link", false,
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(symlink("made-through-the-link", at.c_str()), 0);
       },
       WorkDirectoryFault::kLink, ELOOP, "a symbolic link stands there"},
      {"a FIFO", false,
       [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       WorkDirectoryFault::kNoDirectory, ENOTDIR, "something other than a directory stands there"},
      {"a socket", false,
       [](const std::string&, const std::string& spool) {
         // Bound through the held directory, so the temporary directory's
         // length cannot exceed a socket address.
         Held directory(spool);
         const std::string at = "/proc/self/fd/" + std::to_string(directory.fd) + "/" +
                                std::string(kWorkDirectoryName);
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         // Copies at most one byte less than the array holds; the zeroed struct supplies the
         // terminator.
         at.copy(address.sun_path, sizeof address.sun_path - 1);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         // Closing a bound socket does not remove its name, so it still stands there when the work
         // directory is opened.
         close(s);
       },
       WorkDirectoryFault::kNoDirectory, ENOTDIR, "something other than a directory stands there"},
      {"a device", true,
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(mknod(at.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       WorkDirectoryFault::kNoDirectory, ENOTDIR, "something other than a directory stands there"},
      {"another owner's private directory", true, directory(0700, kNobody),
       WorkDirectoryFault::kOtherOwner, EPERM, "owned by user 65534, not by the run's user"},
      {"a directory its group may write", false, directory(0770, geteuid()),
       WorkDirectoryFault::kOpenToOthers, EACCES, "writable by others (mode 0770)"},
      {"a directory anyone may write", false, directory(0707, geteuid()),
       WorkDirectoryFault::kOpenToOthers, EACCES, "writable by others (mode 0707)"},
      {"a sticky directory anyone may write", false, directory(01777, geteuid()),
       WorkDirectoryFault::kOpenToOthers, EACCES, "writable by others (mode 1777)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Skips with continue, as GTEST_SKIP would end the whole test and drop the remaining cases.
    if (c.needsRoot && geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.what << ": only root can make it\n";
      continue;
    }
    ScopedTempDir spool;
    const std::string at = workPath(spool);
    c.make(at, spool.path());
    const struct stat before = statOf(at);
    Held held(spool.path());
    WorkDirectory work = WorkDirectory::open(held.fd);
    EXPECT_FALSE(work.valid());
    EXPECT_EQ(work.fd(), -1);
    EXPECT_EQ(work.fault(), c.fault);
    // The step is kOpen throughout, because the name is taken and mkdirat's EEXIST passes on to
    // the open and the checks after it.
    EXPECT_EQ(work.status().step(), Step::kOpen);
    EXPECT_EQ(work.status().error(), c.error);
    EXPECT_EQ(work.faultText(), c.text);
    const struct stat after = statOf(at);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode) << "no mode given";
    EXPECT_EQ(after.st_uid, before.st_uid) << "no owner given";
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_FALSE(testing::exists(spool / "made-through-the-link")) << "no link followed";
    // Only a regular file is read back: opening a FIFO for reading would wait for a writer.
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(testing::readFile(at), "mail?");
    }
  }
}

// A spool that cannot hold a new directory (read-only, or not the run's to
// write) is said as such.
TEST(WorkDirectory, ASpoolThatCannotHoldOneIsSaid) {
  for (int error : {EROFS, EACCES}) {
    ScopedTempDir spool;
    Held held(spool.path());
    // Injecting the error makes the failure independent of the user, since root would not be
    // stopped by permission bits.
    sys::ScopedFault refused({sys::Call::kMakeDirectory, 1, error});
    WorkDirectory work = WorkDirectory::open(held.fd);
    EXPECT_FALSE(work.valid());
    EXPECT_EQ(work.fault(), WorkDirectoryFault::kCannotMake);
    EXPECT_EQ(work.status().step(), Step::kCreate);
    EXPECT_EQ(work.status().error(), error);
    EXPECT_EQ(work.faultText(), "cannot be made: " + errorText(error));
    EXPECT_FALSE(testing::exists(workPath(spool)));
  }
}

// Root acts for the spool's owner: what it makes is that user's, and that
// user's private directory is taken; a third user's is not.
TEST(WorkDirectory, RootMakesItTheSpoolOwnersAndTakesOnlyTheirs) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a directory away";
  {
    ScopedTempDir spool;
    // Must come before the open, which reads the spool's owner and group from the descriptor and
    // gives them to a directory it makes.
    ASSERT_EQ(chown(spool.path().c_str(), kNobody, kNobody), 0);
    Held held(spool.path());
    WorkDirectory work = WorkDirectory::open(held.fd);
    ASSERT_TRUE(work.valid()) << work.faultText();
    const struct stat info = statOf(workPath(spool));
    EXPECT_EQ(info.st_uid, kNobody);
    EXPECT_EQ(info.st_gid, kNobody);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    Held again(spool.path());
    EXPECT_TRUE(WorkDirectory::open(again.fd).valid()) << "the owner's own is taken";
  }
  {
    ScopedTempDir spool;
    ASSERT_EQ(chown(spool.path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(mkdir(workPath(spool).c_str(), 0700), 0);
    // The owner is now 65533, neither root nor the spool's 65534. As the directory was already
    // there, open does not change its owner but refuses it.
    ASSERT_EQ(chown(workPath(spool).c_str(), kNobody - 1, kNobody - 1), 0);
    Held held(spool.path());
    WorkDirectory work = WorkDirectory::open(held.fd);
    EXPECT_EQ(work.fault(), WorkDirectoryFault::kOtherOwner);
    EXPECT_EQ(statOf(workPath(spool)).st_uid, kNobody - 1);
  }
}

}  // namespace
}  // namespace loopbak
