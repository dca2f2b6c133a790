/*
 * Passes file system calls on to Linux after asking an optional hook whether they should fail. A
 * hooked wrapper loads the hook pointer, hands it the kind of call with the path, descriptor or
 * directory entry concerned, and on a yes returns the failure value with the errno the hook set,
 * without making the system call. Successful opens are also reported afterwards, so that a hook
 * can link descriptors to names. The hook pointer is the state the wrappers share, and it is
 * atomic because calls may come from several threads. The mask and descriptor limit helpers at the
 * end ask no hook.
 */
#include "platform/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

namespace loopbak::sys {
namespace {

// Read by every call, written only by the tests.
std::atomic<CallHook*> hook{nullptr};

// Whether the call must fail (errno is set when it must). `path` names what
// the call acts on.
bool injected(Call kind, const char* path = nullptr) {
  // Acquire pairs with the release in setCallHook, so a thread that sees the pointer also sees the
  // hook's fully built state. It is loaded once into a local, so the null test and the call use
  // the same hook even if another is installed between them.
  CallHook* seen = hook.load(std::memory_order_acquire);
  return seen != nullptr && seen->before(kind, path);
}

// The same for a call on a descriptor.
bool injectedOn(Call kind, int fd) {
  CallHook* seen = hook.load(std::memory_order_acquire);
  return seen != nullptr && seen->beforeOn(kind, fd);
}

// The same for a call on a name inside a directory.
bool injectedAt(Call kind, int dirFd, const char* name) {
  CallHook* seen = hook.load(std::memory_order_acquire);
  return seen != nullptr && seen->beforeAt(kind, dirFd, name);
}

// Tells a hook which directory entry a new descriptor came from and hands `fd` through, so the
// caller can return it directly. A failed open is not reported, which also leaves its errno
// untouched.
int openedAt(int fd, int dirFd, const char* name) {
  CallHook* seen = hook.load(std::memory_order_acquire);
  if (seen != nullptr && fd >= 0) seen->openedAt(fd, dirFd, name);
  return fd;
}

// Tells a hook what a new descriptor was opened on.
int opened(int fd, const char* path) {
  CallHook* seen = hook.load(std::memory_order_acquire);
  if (seen != nullptr && fd >= 0) seen->opened(fd, path);
  return fd;
}

}  // namespace

void setCallHook(CallHook* installed) { hook.store(installed, std::memory_order_release); }

int open(const char* path, int flags, mode_t mode) {
  if (injected(Call::kOpen, path)) return -1;
  // O_CLOEXEC is added whatever the caller passes, so no descriptor opened here leaks into a
  // program started by exec.
  return opened(::open(path, flags | O_CLOEXEC, mode), path);
}

int openat(int dirFd, const char* name, int flags, mode_t mode) {
  if (injectedAt(Call::kOpen, dirFd, name)) return -1;
  return openedAt(::openat(dirFd, name, flags | O_CLOEXEC, mode), dirFd, name);
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (injectedOn(Call::kRead, fd)) return -1;
  return ::read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (injectedOn(Call::kRead, fd)) return -1;
  return ::pread(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (injectedOn(Call::kWrite, fd)) return -1;
  return ::write(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  if (injectedOn(Call::kWrite, fd)) return -1;
  return ::writev(fd, pieces, count);
}

int fsync(int fd) {
  if (injectedOn(Call::kFsync, fd)) return -1;
  return ::fsync(fd);
}

int fdatasync(int fd) {
  // Counts as kFsync, so a fault aimed at that kind hits both ways of flushing one file.
  if (injectedOn(Call::kFsync, fd)) return -1;
  return ::fdatasync(fd);
}

int syncfs(int fd) {
  if (injectedOn(Call::kSyncfs, fd)) return -1;
  return ::syncfs(fd);
}

int syncFileRange(int fd, off_t offset, off_t count) {
  if (injectedOn(Call::kWriteback, fd)) return -1;
  // This only starts writing dirty pages; it promises nothing about metadata or the disk's own
  // cache, so durability still needs fsync or fdatasync.
  return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

int close(int fd) {
  // A failed close still releases the descriptor, so an injected failure
  // closes it too and only reports the error.
  if (injected(Call::kClose)) {
    // The real close may overwrite errno, so the hook's value is kept and put back.
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

int rename(const char* from, const char* to) {
  // The hook is given the target name, not the source, here and in the other renames and linkat.
  if (injected(Call::kRename, to)) return -1;
  return ::rename(from, to);
}

int renameNoReplace(const char* from, const char* to) {
  if (injected(Call::kRename, to)) return -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (injectedAt(Call::kRename, toDir, to)) return -1;
  return ::renameat(fromDir, from, toDir, to);
}

int renameatNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (injectedAt(Call::kRename, toDir, to)) return -1;
  return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
}

int linkat(int fromDir, const char* from, int toDir, const char* to) {
  if (injectedAt(Call::kLink, toDir, to)) return -1;
  return ::linkat(fromDir, from, toDir, to, 0);
}

int unlink(const char* path) {
  if (injected(Call::kUnlink, path)) return -1;
  return ::unlink(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  if (injectedAt(Call::kUnlink, dirFd, path)) return -1;
  return ::unlinkat(dirFd, path, flags);
}

int mkdirat(int dirFd, const char* name, mode_t mode) {
  if (injectedAt(Call::kMakeDirectory, dirFd, name)) return -1;
  return ::mkdirat(dirFd, name, mode);
}

int stat(const char* path, struct stat* out) {
  if (injected(Call::kStat)) return -1;
  return ::stat(path, out);
}

int lstat(const char* path, struct stat* out) {
  if (injected(Call::kStat)) return -1;
  return ::lstat(path, out);
}

int fstat(int fd, struct stat* out) {
  if (injected(Call::kStat)) return -1;
  return ::fstat(fd, out);
}

int fstatat(int dirFd, const char* path, struct stat* out, int flags) {
  if (injectedAt(Call::kStat, dirFd, path)) return -1;
  return ::fstatat(dirFd, path, out, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  if (injected(Call::kUtime)) return -1;
  return ::futimens(fd, times);
}

int fchmod(int fd, mode_t mode) {
  if (injectedOn(Call::kMode, fd)) return -1;
  return ::fchmod(fd, mode);
}

int fchown(int fd, uid_t owner, gid_t group) {
  if (injectedOn(Call::kMode, fd)) return -1;
  return ::fchown(fd, owner, group);
}

ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  if (injectedOn(Call::kStat, fd)) return -1;
  return ::fgetxattr(fd, name, value, size);
}

int setLease(int fd, int type, int signal) {
  if (injectedOn(Call::kLease, fd)) return -1;
  // The signal is chosen before the lease exists, so a break that comes at once already arrives as
  // that signal. Setting one explicitly also makes the kernel fill in si_fd, by which a handler
  // finds the broken lease. If this step fails, no lease is asked for.
  if (::fcntl(fd, F_SETSIG, signal) != 0) return -1;
  return ::fcntl(fd, F_SETLEASE, type);
}

int flock(int fd, int operation) {
  if (injectedOn(Call::kLock, fd)) return -1;
  int result;
  // A signal that ends the run may interrupt the wait; the caller decides.
  result = ::flock(fd, operation);
  return result;
}

int ofdLock(int fd, short type) {
  if (injectedOn(Call::kLock, fd)) return -1;
  // Zeroed because the kernel demands l_pid 0 for open file description locks and refuses others
  // with EINVAL.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

int fstatfs(int fd, struct statfs* out) {
  if (injectedOn(Call::kStat, fd)) return -1;
  return ::fstatfs(fd, out);
}

int statx(int dirFd, const char* path, int flags, unsigned mask, struct ::statx* out) {
  // An empty path means `dirFd` itself, so the hook is asked about the descriptor; a path such as
  // "a" is put to it as a name inside that directory. `path` must not be null, since its first
  // character is read.
  if (path[0] == '\0' ? injectedOn(Call::kStat, dirFd) : injectedAt(Call::kStat, dirFd, path)) {
    return -1;
  }
  return ::statx(dirFd, path, flags, mask, out);
}

int duplicate(int fd) {
  if (injectedOn(Call::kDuplicate, fd)) return -1;
  // The 0 is the lowest number allowed, so the kernel picks the lowest free descriptor. The copy
  // shares its file offset and its locks with `fd`.
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int currentDirectory(std::string* out) {
  if (injected(Call::kCurrentDirectory)) return -1;
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      out->assign(buffer.data());
      return 0;
    }
    // Only ERANGE means the buffer was too small, and it is then doubled: 4096 bytes, then 8192,
    // and so on. Other errors go to the caller with `out` unchanged.
    if (errno != ERANGE) return -1;
    buffer.resize(buffer.size() * 2);
  }
}

int inotifyInit() {
  if (injected(Call::kWatch)) return -1;
  // With IN_NONBLOCK, a read of an empty queue gives -1 with EAGAIN instead of waiting.
  return ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

int inotifyAddWatch(int fd, const char* path, uint32_t mask) {
  if (injected(Call::kWatch, path)) return -1;
  return ::inotify_add_watch(fd, path, mask);
}

int inotifyRemoveWatch(int fd, int watch) {
  if (injectedOn(Call::kWatch, fd)) return -1;
  return ::inotify_rm_watch(fd, watch);
}

ssize_t readEvents(int fd, void* buffer, size_t count) {
  if (injectedOn(Call::kWatch, fd)) return -1;
  const ssize_t got = ::read(fd, buffer, count);
  CallHook* seen = hook.load(std::memory_order_acquire);
  // The hook is also asked after a failed read, and its answer replaces `got`, so it can turn an
  // empty queue into events.
  return seen != nullptr ? seen->eventsRead(fd, buffer, count, got) : got;
}

DIR* opendir(const char* path) {
  if (injected(Call::kReadDir)) return nullptr;
  return ::opendir(path);
}

DIR* fdopendir(int fd) {
  if (injected(Call::kReadDir)) return nullptr;
  // On success the stream owns `fd`, and closedir closes it; on failure the caller still has to.
  return ::fdopendir(fd);
}

struct dirent* readdir(DIR* dir) {
  if (injected(Call::kReadDir)) return nullptr;
  // readdir gives null both at the end and on failure. With errno cleared first, null with errno 0
  // means the end.
  errno = 0;
  return ::readdir(dir);
}

int closedir(DIR* dir) { return ::closedir(dir); }

mode_t fileCreationMask() {
  // Only umask itself tells the mask, and it sets one: put straight back,
  // once, before any thread of the run creates a file.
  static const mode_t mask = [] {
    // For the moment between the two calls the mask is 077, so a file created then would be closed
    // to group and others rather than too open. The static runs this once, and later changes of
    // the mask are not seen.
    const mode_t seen = ::umask(077);
    ::umask(seen);
    return seen;
  }();
  return mask;
}

long descriptorLimit() {
  struct rlimit limit {};
  // An unknown or unlimited soft limit reads as 1 << 20, that is 1048576, which gives callers a
  // finite number to plan with.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<long>(limit.rlim_cur);
}

void raiseDescriptorLimit(long wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || wanted <= 0) return;
  // Converted only after `wanted` is known to be positive, since a negative value would become a
  // huge unsigned one.
  const auto goal = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur >= goal) return;  // RLIM_INFINITY is the greatest value
  // With a soft limit of 1024 and a hard one of 4096, a wish for 10000 gives 4096 and one for 2000
  // gives 2000. The hard limit is written back as it was read.
  limit.rlim_cur = std::min(goal, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace loopbak::sys
