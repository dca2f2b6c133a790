// A source kept open under shared locks from the moment it is opened until it
// is deleted, so that a writer who locks before writing waits for the run.
#pragma once

#include <utility>

namespace loopbak {

// Takes a shared flock and a shared record lock (OFD) on the whole file,
// without waiting. False when another process holds a conflicting lock: an
// exclusive flock, or a write lock of fcntl or OFD. A file system that takes
// no locks counts as unlocked: a single writer is still seen by the change
// check.
bool lockShared(int fd);

// Owns a descriptor that holds locks; closing it drops them.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(int fd) : fd_(fd) {}
  ~HeldFile() { release(); }
  HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  // Whether a descriptor is held.
  bool held() const { return fd_ >= 0; }
  // Closes the descriptor; nothing happens when none is held.
  void release();

 private:
  int fd_ = -1;
};

}  // namespace loopbak
