#include "services/held_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/read_lease.h"
#include "platform/sys.h"
#include "services/content_hash.h"

namespace loopbak {
namespace {

// Whether a failed lock failed because another process holds one.
bool heldElsewhere(int error) { return error == EWOULDBLOCK || error == EAGAIN || error == EACCES; }

// Takes a shared flock and a shared record lock (OFD) on the whole file,
// without waiting; false when another process holds a conflicting lock.
bool lockShared(int fd) {
  // flock and record locks do not see each other, so a writer may use either.
  if (sys::flock(fd, LOCK_SH | LOCK_NB) != 0 && heldElsewhere(errno)) return false;
  if (sys::ofdLock(fd, F_RDLCK) != 0 && heldElsewhere(errno)) return false;
  return true;
}

}  // namespace

Status holdForReading(int fd, off_t length, ReadHold* hold) {
  *hold = ReadHold{};
  switch (takeReadLease(fd)) {
    case LeaseOutcome::kHeld:
      // No one has it open for writing, so no lock held on it is a writer's;
      // and a writer who opens it later is told apart by the lease.
      hold->leased = true;
      return {};
    case LeaseOutcome::kBeingWritten:
      return Status::failed(Step::kLease, ETXTBSY);
    case LeaseOutcome::kUnavailable:
      break;
  }
  if (!lockShared(fd)) return Status::failed(Step::kLock, EWOULDBLOCK);
  // Time stamps may be too coarse to show a rewrite of the same size; the
  // bytes themselves do.
  std::optional<uint64_t> hash = fastHashOfFile(fd, length);
  if (!hash) return Status::fromErrno(Step::kRead);
  hold->hash = *hash;
  hold->length = length;
  return {};
}

bool writerOpened(int fd, const ReadHold& hold) { return hold.leased && leaseBroken(fd); }

bool stillAsHeld(int fd, const ReadHold& hold) {
  if (hold.leased) return !leaseBroken(fd);
  std::optional<uint64_t> hash = fastHashOfFile(fd, hold.length);
  return hash && *hash == hold.hash;
}

}  // namespace loopbak
