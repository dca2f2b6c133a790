#include "services/staged_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/access_acl.h"
#include "platform/sys.h"
#include "services/regular_file.h"

namespace loopbak {
namespace {

// Written out in blocks of this size; also the most a pending file holds.
constexpr size_t kBufferSize = 64 * 1024;

// Written-out bytes whose writeback is started at once.
constexpr unsigned long long kWritebackStep = 4 * 1024 * 1024;

// Started writeback after which a big file is flushed again, from a thread
// of its own. On a disk whose cache holds the data until a flush asks for
// it (a virtual disk), that lets the data reach lasting storage while the
// run still reads and rewrites the rest, instead of all of it at the
// delivery's flush.
constexpr unsigned long long kFlushStep = 16 * 1024 * 1024;

// Writes everything given to it, in the order given, whole, on the file
// open on `fd`, and starts the writeback of every kWritebackStep of it.
// The first failure's errno; 0 while none.
int writeOut(int fd, std::string_view bytes, unsigned long long* writebackStart,
             unsigned long long* unwritten) {
  while (!bytes.empty()) {
    const ssize_t written = sys::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return errno;
    if (written == 0) return ENOSPC;
    bytes.remove_prefix(static_cast<size_t>(written));
    *unwritten += static_cast<unsigned long long>(written);
  }
  if (*unwritten < kWritebackStep) return 0;
  if (sys::syncFileRange(fd, static_cast<off_t>(*writebackStart), static_cast<off_t>(*unwritten)) !=
      0) {
    return errno;
  }
  *writebackStart += *unwritten;
  *unwritten = 0;
  return 0;
}

}  // namespace

// The writing of a big file on a thread of its own, so that the run reads
// and rewrites the next lines while the disk takes the last ones: two
// pieces, one filled by the run while the thread writes the other. A second
// thread flushes what was written every kFlushStep, each flush as soon as
// the last one ended; a failed flush fails the file as a failed write does.
class StagedFile::BlockWriter {
 public:
  BlockWriter(int fd, unsigned long long writebackStart)
      : fd_(fd),
        writebackStart_(writebackStart),
        flushedUpTo_(writebackStart),
        pieces_{reserved(), reserved()},
        thread_([this] { run(); }) {
    try {
      flusher_ = std::thread([this] { flush(); });
    } catch (const std::system_error&) {
      // Then the delivery's flush takes all of it.
    }
  }
  ~BlockWriter() { finish(); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Copies the bytes in, waiting while both pieces are full; the first
  // failure's errno, 0 while none.
  int put(std::string_view bytes) {
    while (!bytes.empty()) {
      std::string& piece = pieces_[filling_];
      const size_t take = std::min(bytes.size(), kPiece - piece.size());
      piece.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (piece.size() == kPiece) hand();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // Writes what is left and waits for it; the first failure's errno.
  int finish() {
    if (thread_.joinable()) {
      if (!pieces_[filling_].empty()) hand();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      changed_.notify_all();
      thread_.join();
      if (flusher_.joinable()) flusher_.join();
    }
    return error_;
  }

 private:
  static constexpr size_t kPiece = 4 * kBufferSize;

  static std::string reserved() {
    std::string piece;
    piece.reserve(kPiece);
    return piece;
  }

  // Gives the filled piece to the thread and waits until the other is free.
  void hand() {
    std::unique_lock<std::mutex> lock(mutex_);
    full_[filling_] = true;
    filling_ ^= 1;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !full_[filling_]; });
  }

  void run() {
    size_t next = 0;
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return full_[next] || stop_; });
      if (!full_[next]) {  // stopped with nothing left
        stopped_ = true;
        changed_.notify_all();
        return;
      }
      const bool failed = error_ != 0;
      lock.unlock();
      const int error = failed ? 0 : writeOut(fd_, pieces_[next], &writebackStart_, &unwritten_);
      pieces_[next].clear();
      lock.lock();
      if (error != 0 && error_ == 0) error_ = error;
      if (writebackStart_ - flushedUpTo_ >= kFlushStep) {
        flushedUpTo_ = writebackStart_;
        flushWanted_ = true;
      }
      full_[next] = false;
      changed_.notify_all();
      next ^= 1;
    }
  }

  // Flushes whenever the writing thread asks, until it stops and nothing is
  // asked for; asks that come while a flush runs make one flush after it.
  void flush() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return flushWanted_ || stopped_; });
      if (!flushWanted_) return;
      flushWanted_ = false;
      lock.unlock();
      const int error = sys::fdatasync(fd_) == 0 ? 0 : errno;
      lock.lock();
      if (error != 0 && error_ == 0) error_ = error;
    }
  }

  const int fd_;
  unsigned long long writebackStart_;
  unsigned long long flushedUpTo_;  // the writeback started when a flush was last asked for
  bool flushWanted_ = false;
  bool stopped_ = false;  // the writing thread is done
  unsigned long long unwritten_ = 0;
  std::string pieces_[2];
  size_t filling_ = 0;  // the piece the run fills
  std::mutex mutex_;
  std::condition_variable changed_;
  bool full_[2] = {false, false};
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;  // it starts once everything above is there
  std::thread flusher_;
};

namespace {

std::string randomSuffix() {
  // One a thread: the flushing thread stages its group's record while the
  // conversion stages the next group's files.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix(12, '0');
  for (char& c : suffix) c = kDigits[generator() % 36];
  return suffix;
}

}  // namespace

struct StagedFile::Writing {
  std::string buffer;
  // Past the first writeback step, the thread that writes the rest.
  std::unique_ptr<BlockWriter> writer;
  unsigned long long writebackStart = 0;  // where the writeback not yet started begins
  unsigned long long unwritten = 0;       // bytes written from there on
};

StagedFile::StagedFile() = default;

StagedFile::~StagedFile() { discard(); }

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    discard();
    workDir_ = other.workDir_;
    finalDir_ = other.finalDir_;
    finalName_ = std::move(other.finalName_);
    tempName_ = std::move(other.tempName_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
    writing_ = std::move(other.writing_);
    bytesWritten_ = other.bytesWritten_;
    published_ = other.published_;
    linked_ = other.linked_;
    inPlace_ = other.inPlace_;
    permissionsSet_ = other.permissionsSet_;
    mode_ = other.mode_;
    owner_ = other.owner_;
    group_ = other.group_;
    other.tempName_.clear();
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

std::string StagedFile::newTemporaryName() const {
  // A piece of the name shows whose file it is; the whole stays well within
  // the system's limit on a name, whatever the final name's length.
  std::string name(kTempPrefix);
  name.append(std::string_view(finalName_).substr(0, 64)).append(".");
  return name + randomSuffix();
}

Status StagedFile::refuseTakenName(int finalDir, const std::string& finalName) {
  struct stat existing;
  if (sys::fstatat(finalDir, finalName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return fail(Step::kCreate, EISDIR);
    if (isReadOnlyMode(existing.st_mode)) return fail(Step::kCreate, EACCES);
  } else if (errno != ENOENT) {
    return fail(Step::kCreate, errno);
  }
  return {};
}

Status StagedFile::create(int workDir, int finalDir, const std::string& finalName) {
  // What stands at the final name is looked at only when publish finds one
  // there: mostly none does, and it may come or go meanwhile.
  workDir_ = workDir;
  finalDir_ = finalDir;
  finalName_ = finalName;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = newTemporaryName();
    // Private until published: what it holds may be private mail. O_EXCL
    // never follows a link that stands at the name.
    int fd =
        sys::openat(workDir, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      fd_ = fd;
      tempName_ = candidate;
      return {};
    }
    if (errno != EEXIST) return fail(Step::kCreate, errno);
  }
  return fail(Step::kCreate, EEXIST);
}

bool StagedFile::createLink(int workDir, int finalDir, const std::string& finalName, int fromDir,
                            const std::string& name, int fd) {
  // A run cut short after the link was published left the file there under
  // its final name already; anything else there, the copy's checks decide.
  struct stat existing, held;
  if (sys::fstatat(finalDir, finalName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    // Its two names are then the attached one and that final one; a third
    // would be another name elsewhere.
    if (sys::fstat(fd, &held) != 0 || existing.st_dev != held.st_dev ||
        existing.st_ino != held.st_ino || held.st_nlink != 2) {
      return false;
    }
    const int copy = sys::duplicate(fd);
    if (copy < 0) return false;
    workDir_ = workDir;
    finalDir_ = finalDir;
    finalName_ = finalName;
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
  workDir_ = workDir;
  finalDir_ = finalDir;
  finalName_ = finalName;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = newTemporaryName();
    if (sys::linkat(fromDir, name.c_str(), workDir, candidate.c_str()) == 0) {
      // Its own descriptor of the file, for the grouped flush of its data.
      const int copy = sys::duplicate(fd);
      struct stat info {};
      if (copy < 0 || sys::fstat(copy, &info) != 0) {
        if (copy >= 0) sys::close(copy);
        sys::unlinkat(workDir, candidate.c_str(), 0);
        return false;
      }
      tempName_ = candidate;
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
  if (!writing_) {
    writing_ = std::make_unique<Writing>();
    // What was handed over before is written out.
    writing_->writebackStart = bytesWritten_;
  }
  bytesWritten_ += bytes.size();
  std::string& buffer = writing_->buffer;
  const size_t total = buffer.size() + bytes.size();
  if (total < kBufferSize) {
    buffer.append(bytes);
    return {};
  }
  // Whole blocks only, so that no write leaves a page half filled; a line
  // may end in the next block. The buffered bytes and the new ones go out in
  // one write, without being copied together; the buffer keeps its memory
  // until the file is complete.
  const size_t fromBytes = total - total % kBufferSize - buffer.size();
  if (Status written = writeBlocks(buffer, bytes.substr(0, fromBytes)); !written.ok())
    return written;
  buffer.assign(bytes.substr(fromBytes));
  return {};
}

Status StagedFile::writeBlocks(std::string_view head, std::string_view tail) {
  Writing& w = *writing_;
  if (w.writer) {
    int error = w.writer->put(head);
    if (error == 0) error = w.writer->put(tail);
    return error == 0 ? Status() : fail(Step::kWrite, error);
  }
  if (Status written = writeAll(head, tail); !written.ok()) return written;
  w.unwritten += head.size() + tail.size();
  if (w.unwritten < kWritebackStep) return {};
  // The data written so far goes to the disk now, so that the flush that
  // makes the file durable waits only for its tail.
  if (sys::syncFileRange(fd_, static_cast<off_t>(w.writebackStart),
                         static_cast<off_t>(w.unwritten)) != 0) {
    return fail(Step::kWrite, errno);
  }
  w.writebackStart += w.unwritten;
  w.unwritten = 0;
  // A file this big is written on from a thread of its own, where one can
  // be had.
  try {
    w.writer = std::make_unique<BlockWriter>(fd_, w.writebackStart);
  } catch (const std::system_error&) {
  }
  return {};
}

Status StagedFile::flushBuffer() {
  if (!status_.ok() || fd_ < 0) return refused();
  if (!writing_) return {};
  const std::unique_ptr<Writing> w = std::move(writing_);
  if (w->writer) {
    int error = w->writer->put(w->buffer);
    const int finished = w->writer->finish();
    if (error == 0) error = finished;
    return error == 0 ? Status() : fail(Step::kWrite, error);
  }
  return writeAll(w->buffer, {});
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
  // first. Where something does, it is replaced only when it is a writable
  // file; a read-only one or a directory refuses the file its name, which
  // is a create that cannot be.
  if (sys::renameatNoReplace(workDir_, tempName_.c_str(), finalDir_, finalName_.c_str()) == 0) {
    published_ = true;
    return {};
  }
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return fail(Step::kRename, errno);
  struct stat existing;
  if (sys::fstatat(finalDir_, finalName_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      (S_ISDIR(existing.st_mode) || isReadOnlyMode(existing.st_mode))) {
    return fail(Step::kCreate, S_ISDIR(existing.st_mode) ? EISDIR : EACCES);
  }
  if (sys::renameat(workDir_, tempName_.c_str(), finalDir_, finalName_.c_str()) != 0) {
    return fail(Step::kRename, errno);
  }
  published_ = true;
  return {};
}

void StagedFile::discard() {
  writing_.reset();
  if (fd_ >= 0) sys::close(std::exchange(fd_, -1));
  if (!published_ && !tempName_.empty()) sys::unlinkat(workDir_, tempName_.c_str(), 0);
  tempName_.clear();
}

Status makeDurable(const std::vector<const StagedFile*>& files) {
  if (files.size() == 1) {
    // Not fdatasync: the permission bits set before it must be durable too.
    return sys::fsync(files[0]->fd()) == 0 ? Status() : Status::fromErrno(Step::kFlush);
  }
  // One flush of each file system instead of one per file. A file lies on
  // its directory's file system, so one file of each directory tells.
  std::set<int> directories;
  std::set<dev_t> flushed;
  for (const StagedFile* file : files) {
    if (!directories.insert(file->finalDirectory()).second) continue;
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

Status syncDirectory(int directoryFd) {
  return sys::fsync(directoryFd) == 0 ? Status() : Status::fromErrno(Step::kFlush);
}

void removeLeftovers(int directoryFd, std::string_view prefix) {
  if (directoryFd < 0) return;
  // A descriptor of its own: the listing moves its position.
  int dirFd = sys::openat(directoryFd, ".", O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return;
  DIR* dir = sys::fdopendir(dirFd);
  if (!dir) {
    sys::close(dirFd);
    return;
  }
  while (struct dirent* entry = sys::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    struct stat info;
    if (sys::fstatat(dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      sys::unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
  sys::closedir(dir);
}

}  // namespace loopbak
