#include "services/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "platform/sys.h"
#include "services/regular_file.h"

namespace loopbak {
namespace {

constexpr size_t kCopyBlock = 64 * 1024;

// Copies the bytes of `in` into `staged`, created for `destination`.
Status copyBytes(int in, const StagingTarget& destination, StagedFile& staged);

}  // namespace

FileStamp stampOf(const struct stat& info) {
  return FileStamp{FileIdentity::of(info), info.st_size, info.st_mtim, info.st_ctim, true};
}

bool hasStamp(const struct stat& info, const FileStamp& stamp) {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return FileIdentity::of(info) == stamp.identity && info.st_size == stamp.size &&
         same(info.st_mtim, stamp.modified) &&
         (!stamp.statusTimeCounts || same(info.st_ctim, stamp.changed));
}

bool unchangedSince(const DirectoryEntry& entry, const FileStamp& stamp) {
  struct stat info;
  if (sys::fstatat(entry.directory, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return hasStamp(info, stamp);
}

Deletion deleteIfUnchanged(const DirectoryEntry& entry, const FileStamp& stamp) {
  struct stat info;
  if (sys::fstatat(entry.directory, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !hasStamp(info, stamp)) {
    return {true, {}};
  }
  // Root may unlink anything; a read-only file is kept all the same.
  if (!S_ISREG(info.st_mode)) return {false, Status::failed(Step::kDelete, EINVAL)};
  if (isReadOnlyMode(info.st_mode)) return {false, Status::failed(Step::kDelete, EACCES), true};
  if (sys::unlinkat(entry.directory, entry.name.c_str(), 0) != 0) {
    return {false, Status::fromErrno(Step::kDelete)};
  }
  return {};
}

Status stageCopy(const DirectoryEntry& source, const StagingTarget& destination, StagedFile& staged,
                 bool mayLink, CopiedFile* copied) {
  // A directory, FIFO, device or link is no file to move.
  struct stat info;
  int in = -1;
  if (Status opened = openRegular(source.directory, source.name, O_RDONLY, &info, &in);
      !opened.ok()) {
    return opened;
  }
  HeldFile held(in);
  // A writer that is not done has written no file yet.
  ReadHold how;
  if (Status taken = holdForReading(in, info.st_size, &how); !taken.ok()) return taken;
  CopiedFile what;
  // Without a lease a writer could change the file unseen after the link,
  // which its bytes could no longer show.
  if (mayLink && how.leased && !isReadOnlyMode(info.st_mode) &&
      staged.createLink(destination.workDir, destination.finalDir, destination.finalName,
                        source.directory, source.name, in)) {
    // The link changed the file's status time: the stamp is taken anew.
    struct stat linked {};
    if (sys::fstat(in, &linked) != 0) return Status::fromErrno(Step::kCreate);
    what.stamp = stampOf(linked);
    what.stamp.statusTimeCounts = false;
    what.linked = true;
  } else if (Status copiedBytes = copyBytes(in, destination, staged); !copiedBytes.ok()) {
    return copiedBytes;
  } else {
    what.stamp = stampOf(info);
    staged.takePermissionsOf(in, info);
    if (Status timed = staged.setTime(info.st_mtim); !timed.ok()) return timed;
  }
  what.hold = std::move(held);
  what.readHold = how;
  if (copied != nullptr) *copied = std::move(what);
  return {};
}

namespace {

Status copyBytes(int in, const StagingTarget& destination, StagedFile& staged) {
  // A parcel name that cannot be had keeps the message waiting before a
  // byte is copied.
  if (Status free = staged.refuseTakenName(destination.finalDir, destination.finalName);
      !free.ok()) {
    return free;
  }
  if (Status created =
          staged.create(destination.workDir, destination.finalDir, destination.finalName);
      !created.ok()) {
    return created;
  }
  std::unique_ptr<char[]> block(new char[kCopyBlock]);
  for (;;) {
    ssize_t got = sys::read(in, block.get(), kCopyBlock);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Status::fromErrno(Step::kRead);
    }
    if (got == 0) break;
    const std::string_view bytes(block.get(), static_cast<size_t>(got));
    if (Status appended = staged.append(bytes); !appended.ok()) return appended;
  }
  return {};
}

}  // namespace

}  // namespace loopbak
