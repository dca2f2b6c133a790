#include "convert/work_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/sys.h"

namespace loopbak {

WorkDirectory WorkDirectory::refused(WorkDirectoryFault fault, Status status,
                                     const struct stat* found) {
  WorkDirectory refusal;
  refusal.fault_ = fault;
  refusal.status_ = status;
  if (found != nullptr) {
    refusal.foundOwner_ = found->st_uid;
    refusal.foundMode_ = found->st_mode & 07777;
  }
  return refusal;
}

WorkDirectory WorkDirectory::open(int spoolFd) {
  const std::string name(kWorkDirectoryName);
  const bool made = sys::mkdirat(spoolFd, name.c_str(), 0700) == 0;
  // Whatever stands there already (a link included: mkdir never follows
  // one) is looked at by the open below.
  if (!made && errno != EEXIST) {
    return refused(WorkDirectoryFault::kCannotMake, Status::fromErrno(Step::kCreate));
  }
  // O_DIRECTORY refuses a FIFO or a device before it is opened, O_NOFOLLOW
  // a link; read-only, so nothing found there is opened for writing.
  int fd = sys::openat(spoolFd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const Status failed = Status::fromErrno(Step::kOpen);
    if (failed.error() != ELOOP && failed.error() != ENOTDIR) {
      return refused(WorkDirectoryFault::kCannotOpen, failed);
    }
    // Which of the two the kernel says depends on where the link leads; the
    // name's own status tells the sysop what stands there.
    struct stat found {};
    if (sys::fstatat(spoolFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(found.st_mode)) {
      return refused(WorkDirectoryFault::kLink, Status::failed(Step::kOpen, ELOOP));
    }
    return refused(WorkDirectoryFault::kNoDirectory, Status::failed(Step::kOpen, ENOTDIR));
  }
  Descriptor held(fd);
  struct stat info {
  }, spool{};
  if (sys::fstat(fd, &info) != 0 || sys::fstat(spoolFd, &spool) != 0) {
    return refused(WorkDirectoryFault::kCannotOpen, Status::fromErrno(Step::kOpen));
  }
  if (!S_ISDIR(info.st_mode)) {
    return refused(WorkDirectoryFault::kNoDirectory, Status::failed(Step::kOpen, ENOTDIR), &info);
  }
  const uid_t user = ::geteuid();
  // Root acts for the spool's owner: a directory root makes is given to
  // that user, so that a run as the spool's own user can take it later. Only
  // root can have made a directory that root owns, so the one opened is the
  // one made even if it was swapped meanwhile.
  if (made && info.st_uid == user) {
    if (user == 0 && spool.st_uid != 0) {
      if (sys::fchown(fd, spool.st_uid, spool.st_gid) != 0) {
        return refused(WorkDirectoryFault::kCannotMake, Status::fromErrno(Step::kSetMode));
      }
      info.st_uid = spool.st_uid;
    }
    // Whatever the creation mask: the run must write there, and no one else.
    if (sys::fchmod(fd, 0700) != 0) {
      return refused(WorkDirectoryFault::kCannotMake, Status::fromErrno(Step::kSetMode));
    }
    info.st_mode = (info.st_mode & ~07777) | 0700;
  }
  if (info.st_uid != user && !(user == 0 && info.st_uid == spool.st_uid)) {
    return refused(WorkDirectoryFault::kOtherOwner, Status::failed(Step::kOpen, EPERM), &info);
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refused(WorkDirectoryFault::kOpenToOthers, Status::failed(Step::kOpen, EACCES), &info);
  }
  WorkDirectory directory;
  directory.fd_ = std::move(held);
  directory.made_ = made;
  return directory;
}

std::string WorkDirectory::faultText() const {
  switch (fault_) {
    case WorkDirectoryFault::kNone:
      return "";
    case WorkDirectoryFault::kCannotMake:
      return "cannot be made: " + status_.errorText();
    case WorkDirectoryFault::kCannotOpen:
      return "cannot be opened: " + status_.errorText();
    case WorkDirectoryFault::kNoDirectory:
      return "something other than a directory stands there";
    case WorkDirectoryFault::kLink:
      return "a symbolic link stands there";
    case WorkDirectoryFault::kOtherOwner:
      return "owned by user " + std::to_string(foundOwner_) + ", not by the run's user";
    case WorkDirectoryFault::kOpenToOthers: {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", foundMode_);
      return std::string("writable by others (mode ") + mode + ")";
    }
  }
  return "";
}

}  // namespace loopbak
