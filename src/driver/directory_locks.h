// Exclusive locks on OUTMSG and INMSG for the length of a run, so that two
// runs never work on the same directories at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/old_layout.h"
#include "convert/spool.h"
#include "platform/status.h"

namespace loopbak {

// How long a run waits for another run's locks unless the sysop says
// otherwise: within a five-minute cron period, so runs never pile up.
inline constexpr std::chrono::seconds kDefaultLockWait{240};

// The file in the work directory of OUTMSG and of INMSG whose write lock a
// run holds. A write lock needs a descriptor open for writing, and only the
// run's user may make the file or open it so: a mere reader of the spool
// cannot hold a run up. Inside the work directory, so that no BBS takes it
// for mail.
inline constexpr std::string_view kRunLockName = "lock";
// The lock file that runs of the earlier layout held in OUTMSG and INMSG
// themselves (kOldRunLockName): a run holds it too while it takes the
// directory over, so that a run of that layout still going keeps its spool
// to itself, then removes it.

// A wait in whole seconds (LOOPBAK_LOCK_WAIT): one to six digits, nothing
// else; absent for any other text.
std::optional<std::chrono::seconds> parseLockWait(std::string_view text);

// Holds the locks until destroyed.
class DirectoryLocks {
 public:
  DirectoryLocks() = default;
  ~DirectoryLocks();
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

  // Locks OUTMSG and INMSG of `spool` in a fixed order (by device and
  // inode), so that two runs can never wait for each other; waits while
  // another run holds one, at most `longest` in all. False when
  // `stopRequested` became true during a wait, the time ran out
  // (timedOut()), or a work directory or a lock could not be had
  // (lockStatus(): a work directory of the spool's refused, parcel's
  // included, when Spool::openWorkDirectories looked at them, else each
  // opened for its lock); then nothing stays locked. A directory that is missing or
  // no directory holds no messages to guard and is left unlocked. Once the
  // locks are held, the old layout's lock files are removed.
  bool acquire(const Spool& spool, const std::function<bool()>& stopRequested,
               std::chrono::milliseconds longest = kDefaultLockWait);
  // Whether the last acquire gave up because another run held a lock too long.
  bool timedOut() const { return timedOut_; }
  // The directory, as the run names it, whose lock another run held when
  // the wait ran out.
  const std::string& waitedPath() const { return waitedPath_; }
  // Gives every lock back.
  void release();
  // Why the locks could not be had (a work directory refused, a lock file
  // that could not be made or opened, a lock the system refused, such as
  // ENOLCK); ok() when none.
  const Status& lockStatus() const { return locked_; }
  // What failed, as the run names it: the work directory or the lock file.
  const std::string& errorPath() const { return errorPath_; }
  // The step and what was wrong, for the sysop ("work directory: a symbolic
  // link stands there", "lock: No locks available").
  const std::string& failureText() const { return failureText_; }
  // Old lock files that could not be removed, each with why; a BBS sees
  // them as files.
  const std::vector<std::string>& leftOldLocks() const { return leftOldLocks_; }

 private:
  bool giveUp();  // releases all and returns false
  // Whether the directory's work directory was refused (lockStatus() set).
  bool refusedWork(const SpoolDirectory& directory);
  // Opens the lock file in the directory's work directory; -1 (lockStatus()
  // set) when it cannot.
  int openLockFile(const SpoolDirectory& directory);
  // Opens the old layout's lock file, when a file stands there; -1 when none.
  int openOldLockFile(const SpoolDirectory& directory);
  void fail(Status status, std::string path, std::string text);

  std::vector<Descriptor> files_;
  Status locked_;
  std::string errorPath_;
  std::string failureText_;
  bool timedOut_ = false;
  std::string waitedPath_;
  std::vector<std::string> leftOldLocks_;
};

}  // namespace loopbak
