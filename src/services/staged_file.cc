#include "services/staged_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <set>
#include <utility>

#include "platform/access_acl.h"
#include "platform/path_pieces.h"
#include "platform/sys.h"
#include "services/regular_file.h"

namespace loopbak {
namespace {

// Written out in blocks of this size; also the most a pending file holds.
constexpr size_t kBufferSize = 64 * 1024;

// Written-out bytes whose writeback is started at once.
constexpr unsigned long long kWritebackStep = 4 * 1024 * 1024;

std::string randomSuffix() {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(12, '0');
  for (char& c : suffix) c = kDigits[generator() % 36];
  return suffix;
}

}  // namespace

StagedFile::~StagedFile() { discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    finalPath_ = std::move(other.finalPath_);
    tempPath_ = std::move(other.tempPath_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
    buffer_ = std::move(other.buffer_);
    bytesWritten_ = other.bytesWritten_;
    writebackStart_ = other.writebackStart_;
    unwritten_ = other.unwritten_;
    published_ = other.published_;
    linked_ = other.linked_;
    inPlace_ = other.inPlace_;
    mode_ = other.mode_;
    owner_ = other.owner_;
    group_ = other.group_;
    other.tempPath_.clear();
    other.published_ = false;
  }
  return *this;
}

Status StagedFile::fail(Step step, int error) {
  if (status_.ok()) status_ = Status::failed(step, error);
  return status_;
}

// What a step gives once the file has failed or is no longer open.
Status StagedFile::refused() const {
  return status_.ok() ? Status::failed(Step::kWrite, EBADF) : status_;
}

Status StagedFile::refuseFinalName(const std::string& finalPath) {
  finalPath_ = finalPath;
  struct stat existing;
  if (sys::lstat(finalPath.c_str(), &existing) == 0) {
    if (S_ISDIR(existing.st_mode)) return fail(Step::kCreate, EISDIR);
    if (isReadOnlyMode(existing.st_mode)) return fail(Step::kCreate, EACCES);
  } else if (errno != ENOENT) {
    return fail(Step::kCreate, errno);
  }
  return {};
}

std::string StagedFile::temporaryName() const {
  // A piece of the name shows whose file it is; the whole stays well within
  // the system's limit on a name, whatever the final name's length.
  std::string name = parentDirectory(finalPath_) + "/" + std::string(kTempPrefix);
  name.append(hostLeafName(finalPath_).substr(0, 64)).append(".");
  return name + randomSuffix();
}

Status StagedFile::create(const std::string& finalPath) {
  if (Status free = refuseFinalName(finalPath); !free.ok()) return free;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporaryName();
    // Private until published: what it holds may be private mail.
    int fd = sys::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      fd_ = fd;
      tempPath_ = candidate;
      return {};
    }
    if (errno != EEXIST) return fail(Step::kCreate, errno);
  }
  return fail(Step::kCreate, EEXIST);
}

bool StagedFile::createLink(const std::string& finalPath, int fromDir, const std::string& name,
                            int fd) {
  // A run cut short after the link was published left the file there under
  // its final name already; anything else there, the copy's checks decide.
  struct stat existing, held;
  if (sys::lstat(finalPath.c_str(), &existing) == 0) {
    // Its two names are then the attached one and that final one; a third
    // would be another name elsewhere.
    if (sys::fstat(fd, &held) != 0 || existing.st_dev != held.st_dev ||
        existing.st_ino != held.st_ino || held.st_nlink != 2) {
      return false;
    }
    const int copy = sys::duplicate(fd);
    if (copy < 0) return false;
    finalPath_ = finalPath;
    fd_ = copy;
    linked_ = true;
    inPlace_ = true;
    return true;
  }
  if (errno != ENOENT) return false;
  // A file with another name elsewhere is copied: linked, the parcel file
  // would stay that other file, and every later write through that name,
  // or an emptying of the parcel file, would reach both.
  struct stat source;
  if (sys::fstat(fd, &source) != 0 || source.st_nlink != 1) return false;
  finalPath_ = finalPath;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = temporaryName();
    if (sys::linkat(fromDir, name.c_str(), AT_FDCWD, candidate.c_str()) == 0) {
      // Its own descriptor of the file, for the grouped flush of its data.
      const int copy = sys::duplicate(fd);
      struct stat info {};
      if (copy < 0 || sys::fstat(copy, &info) != 0) {
        if (copy >= 0) sys::close(copy);
        sys::unlink(candidate.c_str());
        return false;
      }
      tempPath_ = candidate;
      fd_ = copy;
      linked_ = true;
      bytesWritten_ = static_cast<unsigned long long>(info.st_size);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

Status StagedFile::writeAll(std::string_view head, std::string_view tail) {
  while (!head.empty() || !tail.empty()) {
    struct iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                             {const_cast<char*>(tail.data()), tail.size()}};
    const int first = head.empty() ? 1 : 0;
    ssize_t written = sys::writev(fd_, parts + first, 2 - first);
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Step::kWrite, errno);
    }
    // A write that takes nothing would loop for ever; the disk is full.
    if (written == 0) return fail(Step::kWrite, ENOSPC);
    const size_t fromHead = std::min(static_cast<size_t>(written), head.size());
    head.remove_prefix(fromHead);
    tail.remove_prefix(static_cast<size_t>(written) - fromHead);
  }
  return {};
}

Status StagedFile::append(std::string_view bytes) {
  if (!status_.ok() || fd_ < 0) return refused();
  bytesWritten_ += bytes.size();
  const size_t total = buffer_.size() + bytes.size();
  if (total < kBufferSize) {
    buffer_.append(bytes);
    return {};
  }
  // Whole blocks only, so that no write leaves a page half filled; a line
  // may end in the next block. The buffered bytes and the new ones go out in
  // one write, without being copied together; the buffer keeps its memory
  // until the file is complete.
  const size_t fromBytes = total - total % kBufferSize - buffer_.size();
  if (Status written = writeBlocks(buffer_, bytes.substr(0, fromBytes)); !written.ok())
    return written;
  buffer_.assign(bytes.substr(fromBytes));
  return {};
}

Status StagedFile::writeBlocks(std::string_view head, std::string_view tail) {
  if (Status written = writeAll(head, tail); !written.ok()) return written;
  unwritten_ += head.size() + tail.size();
  if (unwritten_ < kWritebackStep) return {};
  // The data written so far goes to the disk now, so that the flush that
  // makes the file durable waits only for its tail.
  if (sys::syncFileRange(fd_, static_cast<off_t>(writebackStart_),
                         static_cast<off_t>(unwritten_)) != 0) {
    return fail(Step::kWrite, errno);
  }
  writebackStart_ += unwritten_;
  unwritten_ = 0;
  return {};
}

Status StagedFile::flushBuffer() {
  if (!status_.ok() || fd_ < 0) return refused();
  Status written = writeAll(buffer_, {});
  std::string().swap(buffer_);
  return written;
}

Status StagedFile::setTime(const struct timespec& modified) {
  if (Status flushed = flushBuffer(); !flushed.ok()) return flushed;
  const struct timespec times[2] = {modified, modified};
  if (sys::futimens(fd_, times) != 0) return fail(Step::kSetTime, errno);
  return {};
}

void StagedFile::takePermissionsOf(int sourceFd, const struct stat& source) {
  // The copy has no ACL: its group bits reach the owning group, which the
  // source's ACL may deny, and named users lose what it granted them.
  mode_ = modeWithin(source.st_mode, accessAclOf(sourceFd)) | S_IWUSR;
  // Only root may give a file away; anyone else's files stay its own. A file
  // whose source is root's own needs no change of owner.
  static const uid_t user = ::geteuid();
  static const gid_t group = ::getegid();
  if (user == 0 && (source.st_uid != user || source.st_gid != group)) {
    owner_ = source.st_uid;
    group_ = source.st_gid;
  }
}

Status StagedFile::applyPermissions() {
  if (!status_.ok() || fd_ < 0) return refused();
  if (linked_ || permissionsSet_) return {};
  // The owner first: a change of owner may clear mode bits. A linked file
  // keeps its own.
  if (owner_ != static_cast<uid_t>(-1) && sys::fchown(fd_, owner_, group_) != 0) {
    return fail(Step::kSetMode, errno);
  }
  if (sys::fchmod(fd_, mode_ & ~sys::fileCreationMask()) != 0) return fail(Step::kSetMode, errno);
  permissionsSet_ = true;
  return {};
}

Status StagedFile::publish() {
  if (Status flushed = flushBuffer(); !flushed.ok()) return flushed;
  if (Status set = applyPermissions(); !set.ok()) return set;
  int fd = std::exchange(fd_, -1);
  // A close that reports an error reports a lost write.
  if (sys::close(fd) != 0) return fail(Step::kClose, errno);
  if (inPlace_) {
    published_ = true;
    return {};
  }
  // Mostly nothing stands at the final name, and the rename needs no look
  // first. Where a file does, the read-only check again: the final name may
  // have changed since create.
  if (sys::renameNoReplace(tempPath_.c_str(), finalPath_.c_str()) == 0) {
    published_ = true;
    return {};
  }
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return fail(Step::kRename, errno);
  struct stat existing;
  if (sys::lstat(finalPath_.c_str(), &existing) == 0 &&
      (S_ISDIR(existing.st_mode) || isReadOnlyMode(existing.st_mode))) {
    return fail(Step::kRename, S_ISDIR(existing.st_mode) ? EISDIR : EACCES);
  }
  if (sys::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) return fail(Step::kRename, errno);
  published_ = true;
  return {};
}

void StagedFile::discard() {
  if (fd_ >= 0) sys::close(std::exchange(fd_, -1));
  if (!published_ && !tempPath_.empty()) sys::unlink(tempPath_.c_str());
  tempPath_.clear();
  std::string().swap(buffer_);
}

Status makeDurable(const std::vector<const StagedFile*>& files) {
  if (files.size() == 1) {
    // Not fdatasync: the permission bits set before it must be durable too.
    return sys::fsync(files[0]->fd()) == 0 ? Status() : Status::fromErrno(Step::kFlush);
  }
  // One flush of each file system instead of one per file. A file lies on
  // its directory's file system, so one file of each directory tells.
  std::set<std::string_view> directories;
  std::set<dev_t> flushed;
  for (const StagedFile* file : files) {
    std::string_view path = file->finalPath();
    if (!directories.insert(hostDirectoryPart(path)).second) continue;
    struct stat info;
    if (sys::fstat(file->fd(), &info) != 0) return Status::fromErrno(Step::kFlush);
    if (!flushed.insert(info.st_dev).second) continue;
    if (sys::syncfs(file->fd()) != 0) return Status::fromErrno(Step::kFlush);
  }
  return {};
}

Status syncDirectory(const std::string& hostDirectory) {
  int fd = sys::open(hostDirectory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Status::fromErrno(Step::kOpen);
  Status flushed = sys::fsync(fd) == 0 ? Status() : Status::fromErrno(Step::kFlush);
  sys::close(fd);
  return flushed;
}

void removeLeftovers(const std::string& hostDirectory) {
  int dirFd = sys::open(hostDirectory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return;
  DIR* dir = sys::fdopendir(dirFd);
  if (!dir) {
    sys::close(dirFd);
    return;
  }
  while (struct dirent* entry = sys::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, kTempPrefix.size()) != kTempPrefix) continue;
    struct stat info;
    if (sys::fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      sys::unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  sys::closedir(dir);
}

}  // namespace loopbak
