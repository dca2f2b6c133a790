// The lock that a run holds on a spool directory, taken as another run
// takes it, and looked at from outside.
#pragma once

#include <string>

namespace loopbak::testing {

// Holds the run lock of `directory` from construction to destruction (an
// open file description of its own, so it conflicts within this process too).
class RunLock {
 public:
  explicit RunLock(const std::string& directory);
  ~RunLock() { release(); }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Whether the run lock of `directory` could be taken right now.
bool runLockFree(const std::string& directory);

}  // namespace loopbak::testing
