#include "services/stamp_precision.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/descriptor.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

// Looks and changes made: a stamp of one tick lets each pair agree by
// chance only when the tick ends between them, and never all of them.
constexpr int kTries = 3;

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool measure(int dirFd, dev_t device) {
  // A file mounted over a name of the directory lies on a file system of
  // its own.
  struct stat directory {};
  if (sys::fstat(dirFd, &directory) != 0 || directory.st_dev != device) return false;
  const int fd = sys::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  Descriptor probe(fd);
  struct stat before {};
  if (sys::fstat(fd, &before) != 0) return false;
  for (int i = 0; i < kTries; ++i) {
    // The same mode again: a change of status all the same.
    struct stat after {};
    if (sys::fchmod(fd, 0600) != 0 || sys::fstat(fd, &after) != 0) return false;
    if (sameTime(before.st_ctim, after.st_ctim)) return false;
    before = after;
  }
  return true;
}

}  // namespace

bool stampsShowEveryChange(int dirFd, dev_t device) { return dirFd >= 0 && measure(dirFd, device); }

}  // namespace loopbak
