// Exclusive locks on OUTMSG and INMSG for the length of a run, so that two
// runs never work on the same directories at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace loopbak {

// How long a run waits for another run's locks unless the sysop says
// otherwise: within a five-minute cron period, so runs never pile up.
inline constexpr std::chrono::seconds kDefaultLockWait{240};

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

  // Locks every host path in a fixed order (by device and inode), so that two
  // runs can never wait for each other; waits while another run holds one,
  // at most `longest` in all. False when `stopRequested` became true during
  // a wait or the time ran out (timedOut()); then nothing stays locked. A
  // path that is no directory, or cannot be opened or locked, is left
  // unlocked: the run goes on as without locks.
  bool acquire(const std::vector<std::string>& hostPaths,
               const std::function<bool()>& stopRequested,
               std::chrono::milliseconds longest = kDefaultLockWait);
  // Whether the last acquire gave up because another run held a lock too long.
  bool timedOut() const { return timedOut_; }
  // The path whose lock another run held when the wait ran out.
  const std::string& waitedPath() const { return waitedPath_; }
  // Gives every lock back.
  void release();
  // A directory that could not be opened or a lock the system refused (such
  // as ENOLCK); success when none.
  const Status& failure() const { return failure_; }
  // The path whose lock was refused.
  const std::string& errorPath() const { return errorPath_; }

 private:
  bool giveUp();  // releases all and returns false

  std::vector<int> fds_;
  Status failure_;
  std::string errorPath_;
  bool timedOut_ = false;
  std::string waitedPath_;
};

}  // namespace loopbak
