// Locks held by another process, as a writer of the spool would hold them.
// A lock of this process may not conflict with its own, hence the child.
#pragma once

#include <string>

namespace loopbak::testing {

// How the other process holds the whole file. All but the reader's locks
// and the open for reading go through a descriptor open for writing.
enum class LockKind {
  kFlockExclusive,        // flock LOCK_EX
  kFlockShared,           // flock LOCK_SH, by a reader
  kOfdWrite,              // fcntl F_OFD_SETLK, F_WRLCK
  kPosixWrite,            // fcntl F_SETLK, F_WRLCK (owned by the process)
  kReaderFlockExclusive,  // flock LOCK_EX through a descriptor open for reading
  kOpenForWriting,        // open for writing, no lock
};

// Its name, for test output.
const char* lockName(LockKind kind);

// A child process that takes the lock at construction and keeps it until
// destruction.
class OtherProcessLock {
 public:
  OtherProcessLock(const std::string& path, LockKind kind);
  ~OtherProcessLock();
  OtherProcessLock(const OtherProcessLock&) = delete;
  OtherProcessLock& operator=(const OtherProcessLock&) = delete;

  // Whether the child holds the lock.
  bool locked() const { return locked_; }

 private:
  int pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

// Whether another process could take the lock at once, without waiting.
bool otherProcessCanLock(const std::string& path, LockKind kind);

}  // namespace loopbak::testing
