/*
 * Opens first and checks the type on the descriptor itself, so a rename in between cannot swap the
 * file that was checked.
 */
#include "services/regular_file.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/sys.h"

namespace loopbak {

Status openRegular(int dirFd, const std::string& name, int flags, struct stat* info, int* fd) {
  // A name that a NUL cuts short would name another file.
  if (name.find('\0') != std::string::npos) return Status::failed(Step::kOpen, EINVAL);
  // O_NOCTTY keeps a terminal from becoming the controlling one before the type check.
  int opened = sys::openat(dirFd, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (opened < 0) return Status::fromErrno(Step::kOpen);
  Status status;
  if (sys::fstat(opened, info) != 0) {
    status = Status::fromErrno(Step::kOpen);
  } else if (!S_ISREG(info->st_mode)) {
    status = Status::failed(Step::kOpen, S_ISDIR(info->st_mode) ? EISDIR : EINVAL);
  }
  if (!status.ok()) {
    // The status is built first, since close may change errno.
    sys::close(opened);
    return status;
  }
  *fd = opened;
  return status;
}

}  // namespace loopbak
