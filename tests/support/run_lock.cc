#include "support/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "convert/work_directory.h"
#include "driver/directory_locks.h"

namespace loopbak::testing {
namespace {

// Opens the lock file and takes its write lock without waiting; -1 when it
// cannot.
int takeRunLock(const std::string& directory) {
  const std::string work = directory + "/" + std::string(kWorkDirectoryName);
  ::mkdir(work.c_str(), 0700);  // as the first run makes it
  const std::string path = work + "/" + std::string(kRunLockName);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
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
