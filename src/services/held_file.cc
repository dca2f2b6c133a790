#include "services/held_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/sys.h"

namespace loopbak {
namespace {

// Whether a failed lock failed because another process holds one.
bool heldElsewhere(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EACCES; }

}  // namespace

bool lockShared(int fd) {
  // flock and record locks do not see each other, so a writer may use either.
  if (sys::flock(fd, LOCK_SH | LOCK_NB) != 0 && heldElsewhere(errno)) return false;
  if (sys::ofdLock(fd, F_RDLCK) != 0 && heldElsewhere(errno)) return false;
  return true;
}

}  // namespace loopbak
