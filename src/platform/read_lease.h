// Read leases: the kernel says whether any process has a file open for
// writing, and tells the run at once when one opens it later.
#pragma once

namespace loopbak {

enum class LeaseOutcome {
  kHeld,          // no one has the file open for writing
  kBeingWritten,  // another process has it open for writing
  kUnavailable,   // no lease to be had: not the file's owner, or a file system without them
};

// Takes a read lease on `fd`, opened read-only. Until the descriptor is
// closed, a process that opens the file for writing breaks the lease: the
// run gives it back at once, so the writer's open goes on, and
// leaseBroken() tells of it.
LeaseOutcome takeReadLease(int fd);

// Whether the lease on `fd` was broken since takeReadLease held it.
bool leaseBroken(int fd);

}  // namespace loopbak
