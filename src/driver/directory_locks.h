// Exclusive locks on OUTMSG and INMSG for the length of a run, so that two
// runs never work on the same directories at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace loopbak {

// Holds the locks until destroyed.
class DirectoryLocks {
 public:
  DirectoryLocks() = default;
  ~DirectoryLocks();
  DirectoryLocks(const DirectoryLocks&) = delete;
  DirectoryLocks& operator=(const DirectoryLocks&) = delete;

  // Locks every host path in a fixed order (by device and inode), so that two
  // runs can never wait for each other; waits while another run holds one.
  // False when `stopRequested` became true during a wait. A path that is no
  // directory, or cannot be opened or locked, is left unlocked: the run goes on as without locks.
  bool acquire(const std::vector<std::string>& hostPaths,
               const std::function<bool()>& stopRequested);
  // Gives every lock back.
  void release();
  // errno of a directory that could not be opened or a lock the system
  // refused (such as ENOLCK), 0 when none.
  int error() const { return error_; }
  // The path whose lock was refused.
  const std::string& errorPath() const { return errorPath_; }

 private:
  std::vector<int> fds_;
  int error_ = 0;
  std::string errorPath_;
};

}  // namespace loopbak
