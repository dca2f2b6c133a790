// The thin layer over the Linux system calls that touch files. Every file
// system call of the program goes through it, so that a test can watch every
// call and make any one fail on purpose. The one call outside it is the
// lease's hand-back inside its signal handler (platform/read_lease.cc),
// which no hook may run in.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace loopbak::sys {

// The kinds of call, as a hook sees them.
enum class Call {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kRename,
  kUnlink,
  kStat,
  kUtime,
  kReadDir,
  kClose,
  kLock,
  kWriteback,
  kMode,    // permissions and owner
  kLease,   // read leases
  kSyncfs,  // a flush of a whole file system (a fault aimed at kFsync hits it too)
  kLink,
  kWatch,             // inotify: the watch, its events
  kDuplicate,         // a second descriptor of an open file
  kCurrentDirectory,  // the process's current directory asked
  kMakeDirectory,     // a directory made
  kAny,               // never a call's own kind: a hook may use it for "every kind"
};

// Each wrapper sets errno and returns what the system call returns.
int open(const char* path, int flags, mode_t mode = 0);
// An open of `name` inside the directory open on `dirFd`.
int openat(int dirFd, const char* name, int flags, mode_t mode = 0);
ssize_t read(int fd, void* buffer, size_t count);
ssize_t pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t write(int fd, const void* buffer, size_t count);
// A write of several pieces at once; counts as a write.
ssize_t writev(int fd, const struct iovec* pieces, int count);
int fsync(int fd);
int fdatasync(int fd);
int syncfs(int fd);
// Starts the writeback of a range of a file and does not wait for it
// (sync_file_range with SYNC_FILE_RANGE_WRITE).
int syncFileRange(int fd, off_t offset, off_t count);
int close(int fd);
int rename(const char* from, const char* to);
// A rename that fails with EEXIST rather than replace `to`; EINVAL where the
// file system cannot tell. Counts as a rename.
int renameNoReplace(const char* from, const char* to);
// The same two between held directories: `from` inside the directory open on
// `fromDir` becomes `to` inside the one open on `toDir`.
int renameat(int fromDir, const char* from, int toDir, const char* to);
int renameatNoReplace(int fromDir, const char* from, int toDir, const char* to);
int unlink(const char* path);
// A new name `to` (inside the directory open on `toDir`, or a path with
// AT_FDCWD) for the file `from` names inside `fromDir`; never follows a link.
int linkat(int fromDir, const char* from, int toDir, const char* to);
int unlinkat(int dirFd, const char* path, int flags);
// A new directory `name` inside the directory open on `dirFd`.
int mkdirat(int dirFd, const char* name, mode_t mode);
int stat(const char* path, struct stat* out);
int lstat(const char* path, struct stat* out);
int fstat(int fd, struct stat* out);
int fstatat(int dirFd, const char* path, struct stat* out, int flags);
int futimens(int fd, const struct timespec times[2]);
int fchmod(int fd, mode_t mode);
int fchown(int fd, uid_t owner, gid_t group);
int fstatfs(int fd, struct statfs* out);
// The status fields of `mask` (STATX_BTIME, ...) of `path` inside the
// directory open on `dirFd` (with AT_EMPTY_PATH and "": of `dirFd` itself);
// counts as a status read.
int statx(int dirFd, const char* path, int flags, unsigned mask, struct ::statx* out);
// Reads the extended attribute `name` of the file open on `fd`; counts as a
// status read.
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
int flock(int fd, int operation);
// Asks for a lease of `type` (F_RDLCK, F_UNLCK) on `fd`, whose breaking is
// told by `signal` (F_SETSIG, then F_SETLEASE).
int setLease(int fd, int type, int signal);
// An open file description lock on the whole file (F_OFD_SETLK, never
// waits): `type` is F_RDLCK, F_WRLCK or F_UNLCK.
int ofdLock(int fd, short type);
// A descriptor of its own (close-on-exec) for the file open on `fd`.
int duplicate(int fd);
// Stores the process's current directory in `out`; -1 with errno set when
// it cannot be had.
int currentDirectory(std::string* out);
// An inotify instance that never blocks, closed on exec.
int inotifyInit();
// Watches `path` on the inotify instance `fd` for `mask`; gives the watch.
int inotifyAddWatch(int fd, const char* path, uint32_t mask);
int inotifyRemoveWatch(int fd, int watch);
// Reads the queued events of the inotify instance `fd`.
ssize_t readEvents(int fd, void* buffer, size_t count);
DIR* opendir(const char* path);
DIR* fdopendir(int fd);
// Returns nullptr at the end (errno unchanged) or on failure (errno set).
struct dirent* readdir(DIR* dir);
int closedir(DIR* dir);

// The process's file mode creation mask, as it was when first asked.
mode_t fileCreationMask();

// How many descriptors the process may hold open (the soft limit).
long descriptorLimit();
// Raises the soft limit on descriptors towards `wanted`, as far as the hard
// limit allows; never lowers it.
void raiseDescriptorLimit(long wanted);

// The one seam for the tests: a hook sees each call above before it is made
// and may make it fail. The program installs none, so each call pays one
// predictable branch for it.
class CallHook {
 public:
  // Before a call of `kind` on `path` (null where the call names none): true
  // when the call must fail, with errno set.
  virtual bool before(Call kind, const char* path) = 0;
  // The same before a call of `kind` on the descriptor `fd`.
  virtual bool beforeOn(Call kind, int fd) = 0;
  // The same before a call of `kind` on `name` inside the directory open on
  // `dirFd`.
  virtual bool beforeAt(Call kind, int dirFd, const char* name) = 0;
  // After an open of `path` that gave the descriptor `fd`.
  virtual void opened(int fd, const char* path) = 0;
  // After an open of `name` inside the directory open on `dirFd`.
  virtual void openedAt(int fd, int dirFd, const char* name) = 0;
  // After a read of the inotify instance `fd` that gave `got` (bytes, or -1
  // with errno set) into `buffer` of `size` bytes: what the read gives
  // instead, so that a test can add the events a busy kernel would send.
  virtual ssize_t eventsRead(int /*fd*/, void* /*buffer*/, size_t /*size*/, ssize_t got) {
    return got;
  }

 protected:
  ~CallHook() = default;
};

// Installs `hook`, or none for nullptr. A hook must outlive every call that
// may have seen it installed, including those on other threads.
void setCallHook(CallHook* hook);

}  // namespace loopbak::sys
