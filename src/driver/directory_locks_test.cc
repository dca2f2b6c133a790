/*
 * Puts DirectoryLocks through real files and real competitors: a reader's descriptors, a raw lock
 * in the same process, a second DirectoryLocks and forked children. The fixture's tests start from
 * fresh out and in directories, resolve a Spool over them, call acquire, and then judge the result
 * by the status getters, by what is left on disk and by probing with runLockFree. A wait of zero
 * asks for an immediate answer, while injected faults stand in for file systems that refuse a
 * call. The parseLockWait test touches no directory.
 */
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
#include <filesystem>
#include <functional>
#include <optional>

#include "convert/work_directory.h"
#include "support/fault_injection.h"
#include "support/run_lock.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::runLockFree;
using testing::ScopedTempDir;

// Both directories must exist before a Spool is resolved: acquire skips a directory it has no
// descriptor for and still returns true, so a test without them would pass with nothing locked.
class DirectoryLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(in_.c_str(), 0777), 0);
  }
  // The trailing separators are needed because acquire appends file names straight to the
  // directory text. Each call resolves the directories anew.
  Spool spool() const { return Spool::resolve(out_ + "/", in_ + "/"); }
  // Declared before out_ and in_, whose initialisers use it.
  ScopedTempDir temp_;
  std::string out_ = temp_ / "out";
  std::string in_ = temp_ / "in";
};

TEST_F(DirectoryLocksTest, HeldUntilReleasedInFilesOnlyTheSpoolsOwnerMayOpen) {
  DirectoryLocks locks;
  const Spool directories = spool();
  ASSERT_TRUE(locks.acquire(directories, nullptr));
  EXPECT_TRUE(locks.lockStatus().ok());
  EXPECT_FALSE(runLockFree(out_));
  EXPECT_FALSE(runLockFree(in_));
  for (const std::string& directory : {out_, in_}) {
    const std::string work = directory + "/" + std::string(kWorkDirectoryName);
    struct stat info {};
    ASSERT_EQ(stat(work.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((work + "/" + std::string(kRunLockName)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(testing::listDir(directory).empty()) << "nothing but the work directory";
  }
  locks.release();
  EXPECT_TRUE(runLockFree(out_));
  EXPECT_TRUE(runLockFree(in_));
}

// A reader of the spool may flock its directories or open the lock files:
// no run waits for it, and it cannot take a run's lock.
TEST_F(DirectoryLocksTest, AReaderOfTheSpoolHoldsNoRunUp) {
  {
    // One complete acquire leaves both lock files behind, unlocked, so that a reader has something
    // to open.
    DirectoryLocks first;
    ASSERT_TRUE(first.acquire(spool(), nullptr));
  }
  const std::string lockFile =
      out_ + "/" + std::string(kWorkDirectoryName) + "/" + std::string(kRunLockName);
  int directory = open(in_.c_str(), O_RDONLY | O_DIRECTORY);
  // On a local Linux file system flock and fcntl locks do not see each other, so neither flock
  // taken here can conflict with the lock a run asks for.
  ASSERT_EQ(flock(directory, LOCK_EX), 0);
  int reader = open(lockFile.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(flock(reader, LOCK_EX), 0);
  // Zeroed start and length cover the whole file, and a lock tied to the open file description
  // requires l_pid to be zero.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  EXPECT_NE(fcntl(reader, F_OFD_SETLK, &lock), 0) << "a write lock needs a writer's descriptor";
  DirectoryLocks locks;
  // Zero still allows one attempt, since the lock is tried before the deadline is looked at.
  // Success therefore means that nothing at all stood in the way.
  EXPECT_TRUE(locks.acquire(spool(), nullptr, std::chrono::milliseconds(0)));
  EXPECT_FALSE(locks.timedOut());
  close(reader);
  close(directory);
}

TEST_F(DirectoryLocksTest, NonDirectoriesAreLeftUnlocked) {
  testing::writeFile(temp_ / "file", "x");
  for (const std::string& outmsg : {temp_ / "file/", temp_ / "missing/"}) {
    // Built anew on each turn, so that its destructor gives INMSG back. A lock kept from the first
    // turn would make the second wait for the default 240 seconds.
    DirectoryLocks locks;
    EXPECT_TRUE(locks.acquire(Spool::resolve(outmsg, in_ + "/"), nullptr));
    EXPECT_TRUE(locks.lockStatus().ok());
    EXPECT_FALSE(runLockFree(in_));
  }
}

// A run never converts without its lock: a work directory that is not the
// run's own, a spool that cannot hold one, a lock file that cannot be opened
// or a lock the system refuses ends the attempt with what failed, and
// leaves nothing locked.
TEST_F(DirectoryLocksTest, WithoutAWorkDirectoryOrALockNothingIsHeld) {
  // One way for acquire to fail and what it must then report. prepare may be null, and an empty
  // path means that the failing directory depends on the order of the inodes.
  struct Case {
    const char* what;
    std::function<void()> prepare;
    sys::Fault fault;
    Step step;
    int error;
    std::string path;
    std::string text;
  };
  // INMSG is opened after OUTMSG, so a fault in INMSG's work directory strikes when OUTMSG's lock
  // file is already open and has to be closed again.
  const std::string inWork = in_ + "/" + std::string(kWorkDirectoryName);
  const std::string outWork = out_ + "/" + std::string(kWorkDirectoryName);
  const Case cases[] = {
      {"a link at INMSG's work directory",
       [&] { ASSERT_EQ(symlink("/tmp", inWork.c_str()), 0); },
       {sys::Call::kAny, -1, 0},
       Step::kOpen,
       ELOOP,
       inWork,
       "work directory: a symbolic link stands there"},
      {"a read-only OUTMSG",
       nullptr,
       {sys::Call::kMakeDirectory, 1, EROFS},
       Step::kCreate,
       EROFS,
       outWork,
       "work directory: cannot be made: Read-only file system"},
      {"a lock file that cannot be opened",
       nullptr,
       {sys::Call::kOpen, 2, EACCES},
       Step::kOpen,
       EACCES,
       outWork + "/" + std::string(kRunLockName),
       "lock: Permission denied"},
      {"a file system without locks",
       nullptr,
       {sys::Call::kLock, 0, ENOLCK},
       Step::kLock,
       ENOLCK,
       "",
       "lock: No locks available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without work directories, so that making them and their lock files is part
    // of what can fail. remove_all deletes a link itself and does not follow it, which leaves /tmp
    // alone.
    std::filesystem::remove_all(inWork);
    std::filesystem::remove_all(outWork);
    if (c.prepare) c.prepare();
    const Spool directories = spool();
    DirectoryLocks locks;
    {
      // The fault spans acquire alone: the spool is resolved before it, and the probes below run
      // after it has ended.
      sys::ScopedFault fault(c.fault);
      EXPECT_FALSE(locks.acquire(directories, nullptr));
    }
    EXPECT_FALSE(locks.timedOut());
    EXPECT_EQ(locks.lockStatus().step(), c.step);
    EXPECT_EQ(locks.lockStatus().error(), c.error);
    if (!c.path.empty()) {
      EXPECT_EQ(locks.errorPath(), c.path);
    } else {
      // The first lock in the fixed order fails, whichever directory that is.
      const std::string tail =
          "/" + std::string(kWorkDirectoryName) + "/" + std::string(kRunLockName);
      EXPECT_TRUE(locks.errorPath() == out_ + tail || locks.errorPath() == in_ + tail)
          << locks.errorPath();
    }
    EXPECT_EQ(locks.failureText(), c.text);
    if (!std::filesystem::is_symlink(inWork)) {
      EXPECT_TRUE(runLockFree(out_)) << "nothing stays locked";
      EXPECT_TRUE(runLockFree(in_)) << "nothing stays locked";
    }
  }
}

// A spool of the earlier layout has its lock files in OUTMSG and INMSG,
// which a BBS takes for mail. A run of that layout that still holds one
// keeps the new run waiting; once the new run holds every lock, the old
// files are gone. A directory under the old name was never a lock.
TEST_F(DirectoryLocksTest, TheOldLayoutsLockFilesAreHonouredThenRemoved) {
  const std::string oldOut = out_ + "/" + std::string(kOldRunLockName);
  const std::string oldIn = in_ + "/" + std::string(kOldRunLockName);
  // An old lock file that nobody holds. It must survive the failed attempt below and go with the
  // successful one.
  testing::writeFile(oldIn, "");
  int oldRun = open(oldOut.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(oldRun, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  // This lock belongs to the open file description, not to the process, so it conflicts with
  // acquire even though both run in this process.
  ASSERT_EQ(fcntl(oldRun, F_OFD_SETLK, &lock), 0);
  const Spool directories = spool();
  DirectoryLocks locks;
  // The new locks are free and are taken first; the time then runs out on the read lock wanted on
  // OUTMSG's old file, which the write lock above blocks.
  EXPECT_FALSE(locks.acquire(directories, nullptr, std::chrono::milliseconds(100)));
  EXPECT_TRUE(locks.timedOut());
  EXPECT_EQ(locks.waitedPath(), out_ + "/");
  // Removal begins only when every lock is held, so a timeout leaves even the file that was free.
  EXPECT_TRUE(testing::exists(oldOut));
  EXPECT_TRUE(testing::exists(oldIn));
  EXPECT_TRUE(runLockFree(out_) && runLockFree(in_)) << "what it had taken is given back";

  // Closing the only descriptor of that open file drops its lock.
  close(oldRun);
  EXPECT_TRUE(locks.acquire(directories, nullptr, std::chrono::milliseconds(0)));
  EXPECT_FALSE(testing::exists(oldOut));
  EXPECT_FALSE(testing::exists(oldIn));
  EXPECT_TRUE(locks.leftOldLocks().empty());
  locks.release();

  // Neither of these two becomes a lock to wait for: the directory opens but is no regular file,
  // and the link fails to open under O_NOFOLLOW. Only the removal step then tells them apart.
  ASSERT_EQ(mkdir(oldOut.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/etc/passwd", oldIn.c_str()), 0);
  EXPECT_TRUE(locks.acquire(directories, nullptr, std::chrono::milliseconds(0)));
  EXPECT_TRUE(testing::exists(oldOut)) << "a directory is left";
  EXPECT_FALSE(testing::exists(oldIn)) << "a link is a name, removed without being followed";
  EXPECT_TRUE(testing::exists("/etc/passwd"));
  locks.release();

  // One that cannot be removed is named: the BBS would take it for mail.
  testing::writeFile(oldIn, "");
  {
    // OUTMSG's old name is still a directory and is skipped, so the first unlink is INMSG's. Its
    // failure is recorded but does not cost the run its locks.
    sys::ScopedFault refused({sys::Call::kUnlink, 1, EACCES});
    EXPECT_TRUE(locks.acquire(directories, nullptr, std::chrono::milliseconds(0)));
  }
  EXPECT_EQ(locks.leftOldLocks(),
            std::vector<std::string>{in_ + "/" + std::string(kOldRunLockName) +
                                     ": delete: Permission denied"});
  EXPECT_TRUE(testing::exists(oldIn));
}

// Stands in for SIGALRM's default action, which would end the test process.
void ignoreAlarm(int) {}

TEST_F(DirectoryLocksTest, WaitForAnotherRunEndsOnAStop) {
  DirectoryLocks first;
  const Spool directories = spool();
  ASSERT_TRUE(first.acquire(directories, nullptr));
  struct sigaction action {
  }, previous{};
  action.sa_handler = ignoreAlarm;
  sigemptyset(&action.sa_mask);
  sigaction(SIGALRM, &action, &previous);
  itimerval timer{{0, 50000}, {0, 50000}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  int asked = 0;
  DirectoryLocks second;
  // The third question ends the wait: acquire asks once before the first lock, and the wait asks
  // again after each failed try, with a pause of 1 ms between the two. Swapping the directories
  // changes nothing, as the locks are sorted by identity.
  EXPECT_FALSE(second.acquire(Spool::resolve(in_ + "/", out_ + "/"), [&] { return ++asked >= 3; }));
  // The timer is stopped before the old handler returns; a late alarm would otherwise meet the
  // default action.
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
  // The limit is on digits, not on value: 999999 has six and passes, 1000000 has seven and is
  // refused. Leading zeros count towards the six and do not mean octal. The byte 0x9b lies outside
  // '0' to '9' whether char is signed or not.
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

// The holder is a separate process, which tells the parent through the pipe once it has INMSG's
// lock, so the wait cannot start too early.
TEST_F(DirectoryLocksTest, WaitForAnotherProcessEndsWhenTheTimeRunsOut) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    testing::RunLock held(in_);
    if (!held.held() || write(ready[1], "x", 1) != 1) _exit(1);
    // Keeps the lock until the parent kills the child. The child leaves by _exit in any case, so
    // that it never returns into the test framework.
    pause();
    _exit(0);
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  DirectoryLocks locks;
  const Spool directories = spool();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(locks.acquire(directories, nullptr, std::chrono::milliseconds(300)));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(locks.timedOut());
  EXPECT_EQ(locks.waitedPath(), in_ + "/");
  // The deadline is checked only after a failed try, and the last pause is cut to the time left.
  // Pauses of 1, 2, 4, 8, 16 and 32 ms and four of 50 make 263, so the next is about 37 instead of
  // 50.
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(runLockFree(out_)) << "what it had taken is given back";

  kill(holder, SIGKILL);
  // Once the child is reaped its descriptors are closed and its lock is gone, so the attempt with
  // no wait below can succeed.
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_TRUE(locks.acquire(directories, nullptr, std::chrono::milliseconds(0)));
  EXPECT_FALSE(locks.timedOut());
  EXPECT_FALSE(runLockFree(in_));
}

// If locks were taken in the order named, each child could hold one directory and wait for the
// other. Sorting by device and inode makes both start with the same one.
TEST_F(DirectoryLocksTest, RunsNamingTheDirectoriesInEitherOrderNeverDeadlock) {
  pid_t children[2];
  for (int i = 0; i < 2; ++i) {
    children[i] = fork();
    if (children[i] == 0) {
      alarm(30);  // a deadlock ends the child by the alarm
      const Spool directories =
          i == 0 ? Spool::resolve(out_ + "/", in_ + "/") : Spool::resolve(in_ + "/", out_ + "/");
      for (int round = 0; round < 300; ++round) {
        DirectoryLocks locks;
        if (!locks.acquire(directories, nullptr)) _exit(2);
        // Holds both locks a moment, so that the other child runs into them; the end of each round
        // releases them.
        usleep(100);
      }
      _exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    // A deadlock shows as death by signal, because the 30-second alarm comes well before the
    // 240-second wait ends. Exit code 2 means that acquire failed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
}  // namespace loopbak
