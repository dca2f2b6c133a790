#include "driver/directory_locks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "convert/work_directory.h"
#include "platform/file_identity.h"
#include "platform/host_path.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

struct Target {
  FileIdentity identity;
  int fd;
  std::string path;  // the directory as the run names it
  short type;        // the lock it takes
};

// Whether a failed lock failed because another process holds it.
bool heldElsewhere(int error) { return error == EAGAIN || error == EACCES || error == EINTR; }

enum class Wait { kTaken, kStopped, kTimedOut, kFailed };

// Polled rather than blocking, so the wait has an end; the pause grows so
// that a short hold costs little and a long one little CPU.
Wait waitForLock(const Target& target, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& stopRequested) {
  auto pause = std::chrono::milliseconds(1);
  while (sys::ofdLock(target.fd, target.type) != 0) {
    if (!heldElsewhere(errno)) return Wait::kFailed;
    if (stopRequested && stopRequested()) return Wait::kStopped;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Wait::kTimedOut;
    // A stop signal cuts the sleep short (the handlers do not restart calls).
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return Wait::kTaken;
}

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

void DirectoryLocks::fail(Status status, std::string path, std::string text) {
  if (!locked_.ok()) return;  // the first failure is the one said
  locked_ = status;
  errorPath_ = std::move(path);
  failureText_ = std::move(text);
}

bool DirectoryLocks::refusedWork(const SpoolDirectory& directory) {
  if (!directory.work || directory.work->valid()) return false;
  fail(directory.work->status(), directory.path + std::string(kWorkDirectoryName),
       "work directory: " + directory.work->faultText());
  return true;
}

int DirectoryLocks::openLockFile(const SpoolDirectory& directory) {
  const std::string workPath = directory.path + std::string(kWorkDirectoryName);
  // One the spool has not looked at yet is opened for the lock alone.
  std::optional<WorkDirectory> own;
  if (!directory.work) own = WorkDirectory::open(directory.fd.get());
  const WorkDirectory& work = directory.work ? *directory.work : *own;
  if (!work.valid()) {
    fail(work.status(), workPath, "work directory: " + work.faultText());
    return -1;
  }
  const std::string name(kRunLockName);
  const std::string lockPath = workPath + separatorFor(directory.path) + name;
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // Made by the first run; root gives it to the work directory's owner, so
  // that a run as the spool's own user can still take it.
  int fd = sys::openat(work.fd(), name.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    struct stat owner {};
    if (::geteuid() == 0 && sys::fstat(work.fd(), &owner) == 0 && owner.st_uid != 0) {
      sys::fchown(fd, owner.st_uid, owner.st_gid);
    }
  } else if (errno == EEXIST) {
    fd = sys::openat(work.fd(), name.c_str(), flags);
  }
  struct stat info {};
  if (fd >= 0 && (sys::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    sys::close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    const Status failed = Status::fromErrno(Step::kOpen);
    fail(failed, lockPath, "lock: " + failed.errorText());
  }
  return fd;
}

int DirectoryLocks::openOldLockFile(const SpoolDirectory& directory) {
  const std::string name(kOldRunLockName);
  // Only a file can have been a run's lock; a read lock conflicts with the
  // write lock such a run holds and needs no descriptor open for writing.
  int fd =
      sys::openat(directory.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  struct stat info {};
  if (fd >= 0 && (sys::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))) {
    sys::close(fd);
    fd = -1;
  }
  return fd;
}

bool DirectoryLocks::acquire(const Spool& spool, const std::function<bool()>& stopRequested,
                             std::chrono::milliseconds longest) {
  release();
  locked_ = Status();
  errorPath_.clear();
  failureText_.clear();
  leftOldLocks_.clear();
  timedOut_ = false;
  std::vector<Target> targets;
  std::vector<const SpoolDirectory*> directories;
  for (const SpoolDirectory* directory : {&spool.outmsg(), &spool.inmsg()}) {
    // A file that stands in for a directory holds no messages to guard.
    if (!directory->fd.valid() || !directory->identity) continue;
    const FileIdentity identity = *directory->identity;
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const Target& t) { return t.identity == identity; })) {
      continue;
    }
    int fd = openLockFile(*directory);
    // A run never converts without its lock.
    if (fd < 0) return giveUp();
    files_.emplace_back(fd);
    targets.push_back({identity, fd, directory->path, F_WRLCK});
    directories.push_back(directory);
  }
  // parcel's own work directory, where it has one, must be the run's too:
  // its parcel files are staged there.
  if (refusedWork(spool.parcel())) return giveUp();
  std::sort(targets.begin(), targets.end(),
            [](const Target& a, const Target& b) { return a.identity < b.identity; });
  // A run of the old layout holds only the old locks and waits for no new
  // one, so taking them after the new ones cannot deadlock.
  for (const SpoolDirectory* directory : directories) {
    if (int fd = openOldLockFile(*directory); fd >= 0) {
      files_.emplace_back(fd);
      targets.push_back({*directory->identity, fd, directory->path, F_RDLCK});
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + longest;
  for (const Target& target : targets) {
    if (stopRequested && stopRequested()) return giveUp();
    switch (waitForLock(target, deadline, stopRequested)) {
      case Wait::kTaken:
        break;
      case Wait::kStopped:
        return giveUp();
      case Wait::kTimedOut:
        timedOut_ = true;
        waitedPath_ = target.path;
        return giveUp();
      case Wait::kFailed: {
        const Status failed = Status::fromErrno(Step::kLock);
        const std::string lockFile = target.type == F_WRLCK
                                         ? std::string(kWorkDirectoryName) +
                                               separatorFor(target.path) + std::string(kRunLockName)
                                         : std::string(kOldRunLockName);
        fail(failed, target.path + lockFile, "lock: " + failed.errorText());
        return giveUp();
      }
    }
  }
  // Held: no run of either layout works here now, so the old lock files go.
  // Only a name is removed; a directory there was never a run's lock.
  for (const SpoolDirectory* directory : directories) {
    const std::string name(kOldRunLockName);
    struct stat info {};
    if (sys::fstatat(directory->fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(info.st_mode)) {
      continue;
    }
    if (sys::unlinkat(directory->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      const Status failed = Status::fromErrno(Step::kDelete);
      leftOldLocks_.push_back(directory->path + name + ": " + std::string(failed.stepText()) +
                              ": " + failed.errorText());
    }
  }
  return true;
}

}  // namespace loopbak
