/*
 * Takes the run lock through one helper, which RunLock keeps until release and runLockFree drops
 * at once.
 */
#include "support/run_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include "driver/directory_locks.h"

namespace loopbak::testing {
namespace {

// Opens the lock file and takes its write lock without waiting; -1 when it
// cannot.
int takeRunLock(const std::string& directory) {
  const std::string path = directory + "/" + std::string(kRunLockName);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // Zeroed start and length cover the whole file, and this kind of lock needs a zero l_pid.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

RunLock::RunLock(const std::string& directory) : fd_(takeRunLock(directory)) {}

void RunLock::release() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second release, such as the destructor's, do nothing.
  fd_ = -1;
}

bool runLockFree(const std::string& directory) {
  int fd = takeRunLock(directory);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace loopbak::testing
