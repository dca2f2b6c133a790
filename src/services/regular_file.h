// Opening a path only when it is a regular file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "platform/status.h"

namespace loopbak {

// Whether a mode has no write permission bit: such a file is never emptied,
// replaced or deleted, also by root, who could write it all the same.
inline bool isReadOnlyMode(mode_t mode) { return (mode & 0222) == 0; }

// Opens `name` inside the directory open on `dirFd` (AT_FDCWD: a host path
// as given). The last name is never followed as a symbolic link (ELOOP); the
// descriptor must be a regular file, and a FIFO or a device never blocks the
// open. Fills `info` and gives the descriptor in `fd`; fails at step kOpen
// (EISDIR for a directory, EINVAL for anything else that is no file).
Status openRegular(int dirFd, const std::string& name, int flags, struct stat* info, int* fd);

}  // namespace loopbak
