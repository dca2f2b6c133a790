#include "driver/directory_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "platform/sys.h"

namespace loopbak {
namespace {

struct Target {
  dev_t device;
  ino_t inode;
  int fd;
  std::string path;
};

}  // namespace

DirectoryLocks::~DirectoryLocks() { release(); }

void DirectoryLocks::release() {
  for (int fd : fds_) sys::close(fd);
  fds_.clear();
}

bool DirectoryLocks::acquire(const std::vector<std::string>& hostPaths,
                             const std::function<bool()>& stopRequested) {
  std::vector<Target> targets;
  for (const std::string& path : hostPaths) {
    int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
      // A file that stands in for a directory holds no messages to guard.
      if (error_ == 0 && errno != ENOTDIR && errno != ENOENT) {
        error_ = errno;
        errorPath_ = path;
      }
      continue;
    }
    struct stat info {};
    if (sys::fstat(fd, &info) != 0) {
      sys::close(fd);
      continue;
    }
    bool seen = std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
      return t.device == info.st_dev && t.inode == info.st_ino;
    });
    if (seen) {
      sys::close(fd);
      continue;
    }
    targets.push_back({info.st_dev, info.st_ino, fd, path});
    fds_.push_back(fd);
  }
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return std::tie(a.device, a.inode) < std::tie(b.device, b.inode);
  });
  for (const Target& target : targets) {
    if (stopRequested && stopRequested()) return false;
    while (sys::flock(target.fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        if (error_ == 0) {
          error_ = errno;
          errorPath_ = target.path;
        }
        break;
      }
      if (stopRequested && stopRequested()) return false;
    }
  }
  return true;
}

}  // namespace loopbak
