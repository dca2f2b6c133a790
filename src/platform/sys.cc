#include "platform/sys.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault_injection.h"

namespace loopbak::sys {
namespace {

constexpr size_t kKinds = static_cast<size_t>(Call::kAny) + 1;

// The whole fault state, shared by every thread. `armed` is the only field a
// call reads when no test has armed anything, so the layer costs one
// predictable branch; the rest is read and written under `lock`.
struct FaultState {
  Fault fault;
  std::array<long, kKinds> seen{};
  bool struck = false;
  std::vector<std::string> trace;
  std::map<int, std::string> openPaths;  // for the trace of descriptor calls
  std::function<void()> action;
  bool inAction = false;
};

FaultState state;
std::atomic<bool> armed{false};
// Recursive: a test's action runs under the lock and its own calls come back
// here, while the calls of other threads wait for it.
std::recursive_mutex lock;

// Counts the call and tells whether it must fail; sets errno when it must.
// `path` names what the call acts on, for the trace.
bool injected(Call kind, const char* path = nullptr) {
  // The calls of a test's action are not the program's: not seen, not struck.
  if (!armed.load(std::memory_order_relaxed)) return false;
  std::lock_guard<std::recursive_mutex> held(lock);
  if (!armed.load(std::memory_order_relaxed) || state.inAction) return false;
  std::string entry = callName(kind);
  if (path != nullptr) entry.append(" ").append(path);
  state.trace.push_back(std::move(entry));
  long n = ++state.seen[static_cast<size_t>(kind)];
  long any = ++state.seen[static_cast<size_t>(Call::kAny)];
  if (state.fault.target != Call::kAny && state.fault.target != kind) return false;
  long count = state.fault.target == Call::kAny ? any : n;
  if (state.fault.nth != 0 && count != state.fault.nth) return false;
  state.struck = true;
  if (state.action) {
    state.inAction = true;
    int saved = errno;
    state.action();
    errno = saved;
    state.inAction = false;
    if (state.fault.error == 0) return false;
  }
  errno = state.fault.error;
  return true;
}

// The same for a call on a descriptor, named by the path it was opened with.
bool injected(Call kind, const std::string& path) {
  return injected(kind, path.empty() ? nullptr : path.c_str());
}

}  // namespace

const char* callName(Call call) {
  switch (call) {
    case Call::kOpen:
      return "open";
    case Call::kRead:
      return "read";
    case Call::kWrite:
      return "write";
    case Call::kFsync:
      return "fsync";
    case Call::kRename:
      return "rename";
    case Call::kUnlink:
      return "unlink";
    case Call::kStat:
      return "stat";
    case Call::kUtime:
      return "utime";
    case Call::kReadDir:
      return "readdir";
    case Call::kClose:
      return "close";
    case Call::kLock:
      return "lock";
    case Call::kWriteback:
      return "writeback";
    case Call::kAny:
      return "any";
  }
  return "?";
}

void armFault(const Fault& fault, std::function<void()> action) {
  std::lock_guard<std::recursive_mutex> held(lock);
  state = FaultState{};
  state.fault = fault;
  state.action = std::move(action);
  armed = true;
}

void disarmFaults() {
  std::lock_guard<std::recursive_mutex> held(lock);
  armed = false;
  state = FaultState{};
}

long callsSeen(Call kind) {
  std::lock_guard<std::recursive_mutex> held(lock);
  return state.seen[static_cast<size_t>(kind)];
}

bool faultStruck() {
  std::lock_guard<std::recursive_mutex> held(lock);
  return state.struck;
}

const std::vector<std::string>& callTrace() {
  std::lock_guard<std::recursive_mutex> held(lock);
  return state.trace;
}

namespace {

// The path of a descriptor in the trace, "?" when it was opened unseen; a
// copy, since another thread may open a file on the same number meanwhile.
std::string pathOf(int fd) {
  if (!armed.load(std::memory_order_relaxed)) return {};
  std::lock_guard<std::recursive_mutex> held(lock);
  auto it = state.openPaths.find(fd);
  return it == state.openPaths.end() ? "?" : it->second;
}

// Remembers what a new descriptor was opened on, while a trace runs.
int opened(int fd, const char* path) {
  if (!armed.load(std::memory_order_relaxed) || fd < 0) return fd;
  std::lock_guard<std::recursive_mutex> held(lock);
  state.openPaths[fd] = path;
  return fd;
}

}  // namespace

int open(const char* path, int flags, mode_t mode) {
  if (injected(Call::kOpen, path)) return -1;
  return opened(::open(path, flags | O_CLOEXEC, mode), path);
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (injected(Call::kRead, pathOf(fd))) return -1;
  return ::read(fd, buffer, count);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
  if (injected(Call::kRead, pathOf(fd))) return -1;
  return ::pread(fd, buffer, count, offset);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (injected(Call::kWrite)) return -1;
  return ::write(fd, buffer, count);
}

ssize_t writev(int fd, const struct iovec* pieces, int count) {
  if (injected(Call::kWrite)) return -1;
  return ::writev(fd, pieces, count);
}

int fsync(int fd) {
  if (injected(Call::kFsync, pathOf(fd))) return -1;
  return ::fsync(fd);
}

int fdatasync(int fd) {
  if (injected(Call::kFsync, pathOf(fd))) return -1;
  return ::fdatasync(fd);
}

int syncfs(int fd) {
  if (injected(Call::kFsync, pathOf(fd))) return -1;
  return ::syncfs(fd);
}

int syncFileRange(int fd, off_t offset, off_t count) {
  if (injected(Call::kWriteback, pathOf(fd))) return -1;
  return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

int close(int fd) {
  // A failed close still releases the descriptor, so an injected failure
  // closes it too and only reports the error.
  if (injected(Call::kClose)) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return ::close(fd);
}

int rename(const char* from, const char* to) {
  if (injected(Call::kRename, to)) return -1;
  return ::rename(from, to);
}

int renameNoReplace(const char* from, const char* to) {
  if (injected(Call::kRename, to)) return -1;
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int unlink(const char* path) {
  if (injected(Call::kUnlink, path)) return -1;
  return ::unlink(path);
}

int unlinkat(int dirFd, const char* path, int flags) {
  if (injected(Call::kUnlink, path)) return -1;
  return ::unlinkat(dirFd, path, flags);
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
  if (injected(Call::kStat)) return -1;
  return ::fstatat(dirFd, path, out, flags);
}

int futimens(int fd, const struct timespec times[2]) {
  if (injected(Call::kUtime)) return -1;
  return ::futimens(fd, times);
}

int flock(int fd, int operation) {
  if (injected(Call::kLock, pathOf(fd))) return -1;
  int result;
  // A signal that ends the run may interrupt the wait; the caller decides.
  result = ::flock(fd, operation);
  return result;
}

int ofdLock(int fd, short type) {
  if (injected(Call::kLock, pathOf(fd))) return -1;
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;  // to the end, however far the file grows
  return ::fcntl(fd, F_OFD_SETLK, &lock);
}

DIR* opendir(const char* path) {
  if (injected(Call::kReadDir)) return nullptr;
  return ::opendir(path);
}

DIR* fdopendir(int fd) {
  if (injected(Call::kReadDir)) return nullptr;
  return ::fdopendir(fd);
}

struct dirent* readdir(DIR* dir) {
  if (injected(Call::kReadDir)) return nullptr;
  errno = 0;
  return ::readdir(dir);
}

int closedir(DIR* dir) { return ::closedir(dir); }

long descriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<long>(limit.rlim_cur);
}

void raiseDescriptorLimit(long wanted) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || wanted <= 0) return;
  const auto goal = static_cast<rlim_t>(wanted);
  if (limit.rlim_cur >= goal) return;  // RLIM_INFINITY is the greatest value
  limit.rlim_cur = std::min(goal, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace loopbak::sys
