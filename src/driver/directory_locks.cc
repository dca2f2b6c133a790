#include "driver/directory_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/file_identity.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

struct Target {
  FileIdentity identity;
  int fd;
  std::string path;  // the directory as the run names it
};

// Whether a failed lock failed because another process holds it.
bool heldElsewhere(int error) { return error == EAGAIN || error == EACCES || error == EINTR; }

}  // namespace

std::optional<std::chrono::seconds> parseLockWait(std::string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  long long seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return std::chrono::seconds(seconds);
}

DirectoryLocks::~DirectoryLocks() { release(); }

bool DirectoryLocks::giveUp() {
  release();
  return false;
}

void DirectoryLocks::release() { files_.clear(); }

int DirectoryLocks::openLockFile(const SpoolDirectory& directory) {
  const int dirFd = directory.fd.get();
  const std::string name(kRunLockName);
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Made by the first run; root gives it to the directory's owner, so that
  // a run as the spool's own user can still take it.
  int fd = sys::openat(dirFd, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    struct stat owner {};
    if (::geteuid() == 0 && sys::fstat(dirFd, &owner) == 0) {
      sys::fchown(fd, owner.st_uid, owner.st_gid);
    }
  } else if (errno == EEXIST) {
    fd = sys::openat(dirFd, name.c_str(), flags);
  }
  struct stat info {};
  if (fd >= 0 && (sys::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    sys::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0 && locked_.ok()) {
    locked_ = Status::fromErrno(Step::kOpen);
    errorPath_ = directory.path + name;
  }
  return fd;
}

bool DirectoryLocks::acquire(const Spool& spool, const std::function<bool()>& stopRequested,
                             std::chrono::milliseconds longest) {
  release();
  locked_ = Status();
  std::vector<Target> targets;
  for (const SpoolDirectory* directory : {&spool.outmsg(), &spool.inmsg()}) {
    // A file that stands in for a directory holds no messages to guard.
    if (!directory->fd.valid() || !directory->identity) continue;
    const FileIdentity identity = *directory->identity;
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const Target& t) { return t.identity == identity; })) {
      continue;
    }
    int fd = openLockFile(*directory);
    if (fd < 0) continue;
    files_.emplace_back(fd);
    targets.push_back({identity, fd, directory->path});
  }
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return a.identity < b.identity; });
  timedOut_ = false;
  const auto deadline = std::chrono::steady_clock::now() + longest;
  for (const Target& target : targets) {
    if (stopRequested && stopRequested()) return giveUp();
    // Polled rather than blocking, so the wait has an end; the pause grows
    // so that a short hold costs little and a long one little CPU.
    auto pause = std::chrono::milliseconds(1);
    while (sys::ofdLock(target.fd, F_WRLCK) != 0) {
      if (!heldElsewhere(errno)) {
        if (locked_.ok()) {
          locked_ = Status::fromErrno(Step::kLock);
          errorPath_ = target.path + std::string(kRunLockName);
        }
        break;
      }
      if (stopRequested && stopRequested()) return giveUp();
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        timedOut_ = true;
        waitedPath_ = target.path;
        return giveUp();
      }
      // A stop signal cuts the sleep short (the handlers do not restart calls).
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  return true;
}

}  // namespace loopbak
