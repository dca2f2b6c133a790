/*
 * Walks one directory lazily: the first next() opens it, and each call reads on until an entry
 * passes isOrdinary. The end of the directory, a failure and destruction all go through stop(),
 * which closes the stream and makes the set idle, so a later next() opens the directory afresh.
 */
#include "driver/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/host_path.h"
#include "platform/sys.h"

namespace loopbak {

FileSet::FileSet(std::string directory, std::function<void(const std::string&)> passedOver)
    : directory_(std::move(directory)), passedOver_(std::move(passedOver)) {}

FileSet::~FileSet() { stop(); }

void FileSet::stop() {
  if (dir_ != nullptr) sys::closedir(dir_);
  dir_ = nullptr;
  searching_ = false;
}

bool FileSet::isOrdinary(const struct dirent& entry) {
  if (entry.d_name[0] == '.') return false;
  // "\\" separates names when a path is read, so such a name would reach the
  // pass as another, shorter one and its message could replace another's.
  bool regular;
  // Some file systems give no type; fstatat then finds it, without following a link.
  if (entry.d_type != DT_UNKNOWN) {
    regular = entry.d_type == DT_REG;
  } else {
    struct stat info {};
    regular = sys::fstatat(dirfd(dir_), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(info.st_mode);
  }
  if (regular && std::strchr(entry.d_name, '\\') != nullptr) {
    if (passedOver_) passedOver_(directory_ + entry.d_name);
    return false;
  }
  return regular;
}

bool FileSet::next() {
  // Gives the optional a string to assign through below, and leaves it empty when no file follows.
  currentPath_ = std::string();
  if (!searching_) {
    searching_ = true;
    read_ = Status();
    std::optional<std::string> host = hostPath(directory_);
    dir_ = host ? sys::opendir(host->c_str()) : nullptr;
    if (dir_ == nullptr) {
      if (host && errno != ENOENT && errno != ENOTDIR) {
        read_ = Status::fromErrno(Step::kReadDirectory);
      }
      stop();
      return false;
    }
  }
  while (struct dirent* entry = sys::readdir(dir_)) {
    if (!isOrdinary(*entry)) continue;
    *currentPath_ = directory_ + entry->d_name;
    return true;
  }
  // Must come before stop(), since closing the directory may change errno.
  if (errno != 0) read_ = Status::fromErrno(Step::kReadDirectory);
  stop();
  return false;
}

}  // namespace loopbak
