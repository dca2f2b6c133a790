#include "driver/directory_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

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
  std::string path;
};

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

void DirectoryLocks::release() {
  for (int fd : fds_) sys::close(fd);
  fds_.clear();
}

bool DirectoryLocks::acquire(const std::vector<std::string>& hostPaths,
                             const std::function<bool()>& stopRequested,
                             std::chrono::milliseconds longest) {
  std::vector<Target> targets;
  for (const std::string& path : hostPaths) {
    int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      // A file that stands in for a directory holds no messages to guard.
      if (failure_ && errno != ENOTDIR && errno != ENOENT) {
        failure_ = Status::fromErrno(Step::kOpen);
        errorPath_ = path;
      }
      continue;
    }
    struct stat info {};
    if (sys::fstat(fd, &info) != 0) {
      sys::close(fd);
      continue;
    }
    const FileIdentity identity = FileIdentity::of(info);
    bool seen = std::any_of(targets.begin(), targets.end(),
                            [&](const Target& t) { return t.identity == identity; });
    if (seen) {
      sys::close(fd);
      continue;
    }
    targets.push_back({identity, fd, path});
    fds_.push_back(fd);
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
    while (sys::flock(target.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        if (failure_) {
          failure_ = Status::fromErrno(Step::kLock);
          errorPath_ = target.path;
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
