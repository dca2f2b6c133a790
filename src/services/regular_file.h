// Opening a path only when it is a regular file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace loopbak {

// Opens a host path; the descriptor must be a regular file, and a FIFO or a
// device never blocks the open. Fills `info`; -1 with errno set on failure
// (EISDIR for a directory, EINVAL for anything else that is no file).
int openRegular(const std::string& host, int flags, mode_t permissions, struct stat* info);

}  // namespace loopbak
