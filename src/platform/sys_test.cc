#include "platform/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::sys {
namespace {

// Writes down what it is shown and fails the calls of one kind.
class RecordingHook final : public CallHook {
 public:
  explicit RecordingHook(Call failing) : failing_(failing) {}
  bool before(Call kind, const char* path) override {
    seen.push_back(std::string(callName(kind)) + " " + (path ? path : "-"));
    return fail(kind);
  }
  bool beforeOn(Call kind, int fd) override {
    seen.push_back(std::string(callName(kind)) + " fd" + std::to_string(fd));
    return fail(kind);
  }
  bool beforeAt(Call kind, int dirFd, const char* name) override {
    seen.push_back(std::to_string(static_cast<int>(kind)) + " fd" + std::to_string(dirFd) + " " +
                   name);
    return fail(kind);
  }
  void opened(int fd, const char* path) override {
    seen.push_back("opened fd" + std::to_string(fd) + " " + path);
  }
  void openedAt(int fd, int dirFd, const char* name) override {
    seen.push_back("opened fd" + std::to_string(fd) + " at fd" + std::to_string(dirFd) + " " +
                   name);
  }
  std::vector<std::string> seen;

 private:
  bool fail(Call kind) {
    if (kind != failing_) return false;
    errno = EROFS;
    return true;
  }
  Call failing_;
};

// The seam the tests use: the hook sees each call with what it acts on, a
// call it fails is never made, and without a hook the calls go through.
TEST(CallHook, SeesEachCallAndStopsTheOnesItFails) {
  testing::ScopedTempDir dir;
  const std::string path = dir.path() + "/file";
  RecordingHook hook(Call::kUnlink);
  setCallHook(&hook);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  int synced = fd < 0 ? -1 : fsync(fd);
  int unlinked = unlink(path.c_str());
  int unlinkError = errno;
  setCallHook(nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(unlinked, -1);
  EXPECT_EQ(unlinkError, EROFS);
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << "the failed unlink was made";
  const std::string fdName = "fd" + std::to_string(fd);
  EXPECT_EQ(hook.seen, (std::vector<std::string>{"open " + path, "opened " + fdName + " " + path,
                                                 "fsync " + fdName, "unlink " + path}));
  EXPECT_EQ(close(fd), 0);
  EXPECT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(hook.seen.size(), 4u) << "a removed hook still sees calls";
}

// The watch, the duplicate and the current directory go through the seam
// too, so a fault test reaches them: each is seen, and a failed one is not made.
TEST(CallHook, ReachesTheWatchTheDuplicateAndTheCurrentDirectory) {
  testing::ScopedTempDir dir;
  RecordingHook hook(Call::kAny);
  setCallHook(&hook);
  const int watch = inotifyInit();
  const int watched = watch < 0 ? -1 : inotifyAddWatch(watch, dir.path().c_str(), 0x100);
  char buffer[256];
  const ssize_t events = watch < 0 ? -1 : readEvents(watch, buffer, sizeof buffer);
  const int eventsError = errno;
  const int copy = duplicate(watch);
  std::string current;
  const int asked = currentDirectory(&current);
  setCallHook(nullptr);
  ASSERT_GE(watch, 0);
  ASSERT_GE(watched, 0);
  EXPECT_EQ(events, -1);
  EXPECT_EQ(eventsError, EAGAIN) << "nothing queued, and the instance never blocks";
  ASSERT_GE(copy, 0);
  EXPECT_EQ(asked, 0);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(current, here);
  const std::string fd = "fd" + std::to_string(watch);
  EXPECT_EQ(hook.seen, (std::vector<std::string>{"watch -", "watch " + dir.path(), "watch " + fd,
                                                 "dup " + fd, "getcwd -"}));
  EXPECT_EQ(::fcntl(copy, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  ::close(copy);
  ::close(watch);

  for (Call kind : {Call::kWatch, Call::kDuplicate, Call::kCurrentDirectory}) {
    RecordingHook failing(kind);
    setCallHook(&failing);
    int result = kind == Call::kWatch       ? inotifyInit()
                 : kind == Call::kDuplicate ? duplicate(0)
                                            : currentDirectory(&current);
    const int error = errno;
    setCallHook(nullptr);
    EXPECT_EQ(result, -1) << callName(kind);
    EXPECT_EQ(error, EROFS) << callName(kind);
  }
}

// Runs from cron and systemd start with a soft limit of 1,024 and a far
// higher hard one: the limit goes up to what is wanted, never past the hard
// limit, and never down.
TEST(DescriptorLimit, RaisedTowardsTheWantOnlyUpToTheHardLimit) {
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 200u);
  struct rlimit low = saved;
  low.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  raiseDescriptorLimit(150);
  EXPECT_EQ(descriptorLimit(), 150);
  raiseDescriptorLimit(120);
  EXPECT_EQ(descriptorLimit(), 150);
  if (saved.rlim_max != RLIM_INFINITY) {
    raiseDescriptorLimit(static_cast<long>(saved.rlim_max) + 1000);
    EXPECT_EQ(descriptorLimit(), static_cast<long>(saved.rlim_max));
  }
  setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace loopbak::sys
