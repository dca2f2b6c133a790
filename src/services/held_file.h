// A source held from the moment it is opened until the run is done with it,
// so that the run knows whether anyone wrote it meanwhile.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/descriptor.h"
#include "platform/status.h"

namespace loopbak {

// How a file is held.
struct ReadHold {
  // A read lease: the kernel says whether any program opens the file for
  // writing. Without one (the run neither owns the file nor may lease it,
  // or its file system has none), the file is held under shared locks and
  // its bytes are hashed.
  bool leased = false;
  uint64_t hash = 0;
  off_t length = 0;
};

// Takes hold of the file open read-only on `fd`, `length` bytes long, before
// it is read. Fails at kLease (ETXTBSY) when another program has it open for
// writing; without a lease, at kLock (EWOULDBLOCK) when another program holds
// a conflicting lock (an exclusive flock, or a write lock of fcntl or OFD),
// since a writer that locks first is not done. A file system that takes no
// locks counts as unlocked.
Status holdForReading(int fd, off_t length, ReadHold* hold);

// Whether the file is still what it was when it was held: with a lease, no
// program opened it for writing since; without, its bytes hash the same.
bool stillAsHeld(int fd, const ReadHold& hold);

// Whether, with a lease, a program opened the file for writing since it was
// held; a cheap look that needs no read.
bool writerOpened(int fd, const ReadHold& hold);

// A descriptor that holds a source; closing it gives up the lease or locks.
using HeldFile = Descriptor;

}  // namespace loopbak
