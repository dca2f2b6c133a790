#include "services/regular_file.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/sys.h"

namespace loopbak {

int openRegular(const std::string& host, int flags, mode_t permissions, struct stat* info) {
  int fd = sys::open(host.c_str(), flags | O_NONBLOCK | O_NOCTTY, permissions);
  if (fd < 0) return -1;
  int error = 0;
  if (sys::fstat(fd, info) != 0) {
    error = errno;
  } else if (!S_ISREG(info->st_mode)) {
    error = S_ISDIR(info->st_mode) ? EISDIR : EINVAL;
  }
  if (error != 0) {
    sys::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace loopbak
