// Exclusive locks on OUTMSG and INMSG for the length of a run, so that two
// runs never work on the same directories at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/spool.h"
#include "platform/status.h"

namespace loopbak {

// How long a run waits for another run's locks unless the sysop says
// otherwise: within a five-minute cron period, so runs never pile up.
inline constexpr std::chrono::seconds kDefaultLockWait{240};

// The file in OUTMSG and in INMSG whose write lock a run holds. A write lock
// needs a descriptor open for writing, and only who may write the spool can
// create the file or open it so: a mere reader of the spool cannot hold a
// run up. Not a temporary name, so the start-up sweep leaves it; a dot
// name, so the scan and the BBS pass it over.
inline constexpr std::string_view kRunLockName = ".loopbak.lock";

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
  // `stopRequested` became true during a wait or the time ran out
  // (timedOut()); then nothing stays locked. A directory that is missing or
  // no directory holds no messages to guard and is left unlocked; one whose
  // lock cannot be taken (lockStatus()) too: the run goes on as without locks.
  bool acquire(const Spool& spool, const std::function<bool()>& stopRequested,
               std::chrono::milliseconds longest = kDefaultLockWait);
  // Whether the last acquire gave up because another run held a lock too long.
  bool timedOut() const { return timedOut_; }
  // The directory, as the run names it, whose lock another run held when
  // the wait ran out.
  const std::string& waitedPath() const { return waitedPath_; }
  // Gives every lock back.
  void release();
  // How taking the locks went: ok(), or why one could not be taken (its file
  // could not be made or opened, or the system refused the lock, ENOLCK).
  const Status& lockStatus() const { return locked_; }
  // The lock file that could not be locked.
  const std::string& errorPath() const { return errorPath_; }

 private:
  bool giveUp();  // releases all and returns false
  // Opens the lock file in the directory; -1 (lockStatus() set) when it cannot.
  int openLockFile(const SpoolDirectory& directory);

  std::vector<Descriptor> files_;
  Status locked_;
  std::string errorPath_;
  bool timedOut_ = false;
  std::string waitedPath_;
};

}  // namespace loopbak
