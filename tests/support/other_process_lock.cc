/*
 * Forks children that try a lock on a file and report whether they got it. OtherProcessLock keeps
 * its child alive with two pipes: the child answers on the first, then blocks on the second until
 * the parent's end closes. otherProcessCanLock needs no pipe, since its child exits at once with
 * the answer as its status.
 */
#include "support/other_process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace loopbak::testing {
namespace {

// Opens the file and tries the lock without waiting.
bool tryLock(const std::string& path, LockKind kind) {
  const bool reader = kind == LockKind::kFlockShared || kind == LockKind::kReaderFlockExclusive;
  // The descriptor is left open on return, because closing it would drop the lock; it goes when
  // the child exits.
  int fd = ::open(path.c_str(), reader ? O_RDONLY : O_RDWR);
  if (fd < 0) return false;
  // Start and length stay 0, which covers the whole file however far it grows.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  switch (kind) {
    case LockKind::kFlockExclusive:
    case LockKind::kReaderFlockExclusive:
      return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    case LockKind::kOpenForWriting:
      return true;
    case LockKind::kFlockShared:
      return ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    case LockKind::kOfdWrite:
      return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
    case LockKind::kPosixWrite:
      return ::fcntl(fd, F_SETLK, &lock) == 0;
  }
  return false;
}

}  // namespace

const char* lockName(LockKind kind) {
  switch (kind) {
    case LockKind::kFlockExclusive:
      return "flock LOCK_EX";
    case LockKind::kFlockShared:
      return "flock LOCK_SH";
    case LockKind::kOfdWrite:
      return "OFD write lock";
    case LockKind::kPosixWrite:
      return "fcntl write lock";
    case LockKind::kReaderFlockExclusive:
      return "a reader's flock LOCK_EX";
    case LockKind::kOpenForWriting:
      return "open for writing";
  }
  return "?";
}

OtherProcessLock::OtherProcessLock(const std::string& path, LockKind kind) {
  int ready[2], release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    char answer = tryLock(path, kind) ? 'y' : 'n';
    if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
    // Holds the lock until the parent closes its end.
    while (::read(release[0], &answer, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_ = release[1];
  char answer = 0;
  // A child that dies before answering gives end of file here, since the parent has closed its own
  // copy of ready[1]; locked_ is then false.
  locked_ = pid_ > 0 && ::read(ready[0], &answer, 1) == 1 && answer == 'y';
  ::close(ready[0]);
}

OtherProcessLock::~OtherProcessLock() {
  if (release_ >= 0) ::close(release_);
  // Once the child is reaped its descriptors are closed, so the lock is gone by the end of the
  // destructor.
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

bool otherProcessCanLock(const std::string& path, LockKind kind) {
  int pid = ::fork();
  // _exit skips the exit handlers and the unwritten stdio buffers that the child copied from its
  // parent.
  if (pid == 0) ::_exit(tryLock(path, kind) ? 0 : 1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace loopbak::testing
