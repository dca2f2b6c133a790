#include "services/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/host_path.h"
#include "platform/sys.h"
#include "services/regular_file.h"

namespace loopbak {
namespace {

constexpr size_t kCopyBlock = 64 * 1024;

}  // namespace

FileStamp stampOf(const struct stat& info) {
  return FileStamp{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

namespace {

bool hasStamp(const struct stat& info, const FileStamp& stamp) {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return info.st_dev == stamp.device && info.st_ino == stamp.inode && info.st_size == stamp.size &&
         same(info.st_mtim, stamp.modified) && same(info.st_ctim, stamp.changed);
}

// The checks of a deletion on the file's status, then the deletion.
Status unlinkRegular(const std::string& hostPath, const struct stat& info) {
  // Root may unlink anything; a read-only file is kept all the same.
  if (!S_ISREG(info.st_mode) || isReadOnlyMode(info.st_mode)) {
    return Status::failed("delete", S_ISREG(info.st_mode) ? EACCES : EINVAL);
  }
  return sys::unlink(hostPath.c_str()) == 0 ? Status() : Status::fromErrno("delete");
}

}  // namespace

bool unchangedSince(const std::string& hostPath, const FileStamp& stamp) {
  struct stat info;
  if (sys::lstat(hostPath.c_str(), &info) != 0) return false;
  return hasStamp(info, stamp);
}

Deletion deleteIfUnchanged(const std::string& hostPath, const FileStamp& stamp) {
  struct stat info;
  if (sys::lstat(hostPath.c_str(), &info) != 0 || !hasStamp(info, stamp)) return {true, {}};
  return {false, unlinkRegular(hostPath, info)};
}

Status stageCopy(const std::string& source, const std::string& destination, StagedFile& staged,
                 FileStamp* sourceStamp, HeldFile* hold) {
  // A directory, FIFO or device is no file to move.
  struct stat info;
  int in = -1;
  if (Status opened = openRegular(source, O_RDONLY, 0, &info, &in); !opened) {
    return staged.fail("open", opened.error());
  }
  // A writer that holds a lock is not done; what it wrote so far is no file.
  if (!lockShared(in)) {
    sys::close(in);
    return staged.fail("lock", EWOULDBLOCK);
  }
  if (Status created = staged.create(destination); !created) {
    sys::close(in);
    return created;
  }
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    ssize_t got = sys::read(in, block.get(), kCopyBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      sys::close(in);
      return staged.fail("read", error);
    }
    if (got == 0) break;
    if (Status appended = staged.append(std::string_view(block.get(), static_cast<size_t>(got)));
        !appended) {
      sys::close(in);
      return appended;
    }
  }
  if (hold != nullptr) {
    *hold = HeldFile(in);
  } else {
    sys::close(in);
  }
  if (sourceStamp != nullptr) *sourceStamp = stampOf(info);
  return staged.setTime(info.st_mtim);
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace loopbak
