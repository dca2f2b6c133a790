#include "services/regular_file.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/sys.h"

namespace loopbak {

Status openRegular(const std::string& host, int flags, mode_t permissions, struct stat* info,
                   int* fd) {
  int opened = sys::open(host.c_str(), flags | O_NONBLOCK | O_NOCTTY, permissions);
  if (opened < 0) return Status::fromErrno(Step::kOpen);
  Status status;
  if (sys::fstat(opened, info) != 0) {
    status = Status::fromErrno(Step::kOpen);
  } else if (!S_ISREG(info->st_mode)) {
    status = Status::failed(Step::kOpen, S_ISDIR(info->st_mode) ? EISDIR : EINVAL);
  }
  if (!status) {
    sys::close(opened);
    return status;
  }
  *fd = opened;
  return status;
}

}  // namespace loopbak
