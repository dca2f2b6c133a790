// Whether a file system's time stamps show every change made after a look at
// them, so that a file whose stamp is unchanged was not written since.
#pragma once

#include <sys/types.h>

namespace loopbak {

// Whether, on the file system of the directory open on `dirFd` (device
// `device`), a change right after a look at a file's status gives it another
// status time. It is measured at each call: an unnamed file (O_TMPFILE) in
// the directory is looked at and changed a few times. Where the kernel keeps
// stamps of a tick or a second (ramfs, ext2, FAT, an older kernel), or the
// probe cannot be made, the answer is false, and the file's bytes have to
// tell.
bool stampsShowEveryChange(int dirFd, dev_t device);

}  // namespace loopbak
