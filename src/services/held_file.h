// A source kept open under shared locks from the moment it is opened until it
// is deleted, so that a writer who locks before writing waits for the run.
#pragma once

#include "platform/descriptor.h"

namespace loopbak {

// Takes a shared flock and a shared record lock (OFD) on the whole file,
// without waiting. False when another process holds a conflicting lock: an
// exclusive flock, or a write lock of fcntl or OFD. A file system that takes
// no locks counts as unlocked: a single writer is still seen by the change
// check.
bool lockShared(int fd);

// A descriptor that holds locks; closing it drops them.
using HeldFile = Descriptor;

}  // namespace loopbak
