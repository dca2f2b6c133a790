#include "support/fault_injection.h"

#include <fcntl.h>
#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace loopbak::sys {
namespace {

constexpr size_t kKinds = static_cast<size_t>(Call::kAny) + 1;

// The whole fault state, shared by every thread and read and written under
// `lock`. The hook is installed only while a fault is armed, so the program's
// calls pay nothing for it otherwise.
struct FaultState {
  bool armed = false;
  Fault fault;
  std::array<long, kKinds> seen{};
  bool struck = false;
  std::vector<std::string> trace;
  std::map<int, std::string> openPaths;  // for the trace of descriptor calls
  std::function<void()> action;
  bool inAction = false;
  bool overflowQueued = false;
};

FaultState state;
// Recursive: a test's action runs under the lock and its own calls come back
// here, while the calls of other threads wait for it.
std::recursive_mutex lock;

class FaultHook final : public CallHook {
 public:
  // Counts the call and tells whether it must fail; sets errno when it must.
  bool before(Call kind, const char* path) override {
    std::lock_guard<std::recursive_mutex> held(lock);
    // The calls of a test's action are not the program's: not seen, not struck.
    if (!state.armed || state.inAction) return false;
    std::string entry = callName(kind);
    if (path != nullptr) entry.append(" ").append(path);
    state.trace.push_back(std::move(entry));
    // A flush of a whole file system is a flush too: counted and struck as one.
    if (kind == Call::kSyncfs) ++state.seen[static_cast<size_t>(Call::kSyncfs)];
    const Call counted = kind == Call::kSyncfs ? Call::kFsync : kind;
    long n = ++state.seen[static_cast<size_t>(counted)];
    long any = ++state.seen[static_cast<size_t>(Call::kAny)];
    if (state.fault.target != Call::kAny && state.fault.target != counted &&
        state.fault.target != kind) {
      return false;
    }
    if (state.fault.target == Call::kSyncfs) n = state.seen[static_cast<size_t>(Call::kSyncfs)];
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

  // A descriptor is named by the path it was opened with, "?" when it was
  // opened unseen; a copy, since another thread may open a file on the same
  // number meanwhile.
  bool beforeOn(Call kind, int fd) override {
    std::lock_guard<std::recursive_mutex> held(lock);
    if (!state.armed) return false;
    auto it = state.openPaths.find(fd);
    std::string path = it == state.openPaths.end() ? "?" : it->second;
    return before(kind, path.empty() ? nullptr : path.c_str());
  }

  // A name inside a directory is named by the directory's path and the name.
  bool beforeAt(Call kind, int dirFd, const char* name) override {
    std::lock_guard<std::recursive_mutex> held(lock);
    if (!state.armed) return false;
    std::string path = pathAt(dirFd, name);
    return before(kind, path.c_str());
  }

  void opened(int fd, const char* path) override {
    std::lock_guard<std::recursive_mutex> held(lock);
    if (state.armed) state.openPaths[fd] = path;
  }

  void openedAt(int fd, int dirFd, const char* name) override {
    std::lock_guard<std::recursive_mutex> held(lock);
    if (state.armed) state.openPaths[fd] = pathAt(dirFd, name);
  }

  ssize_t eventsRead(int, void* buffer, size_t size, ssize_t got) override {
    std::lock_guard<std::recursive_mutex> held(lock);
    const size_t at = got > 0 ? static_cast<size_t>(got) : 0;
    if (!state.armed || !state.overflowQueued || at + sizeof(inotify_event) > size) return got;
    state.overflowQueued = false;
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    std::memcpy(static_cast<char*>(buffer) + at, &overflow, sizeof overflow);
    return static_cast<ssize_t>(at + sizeof overflow);
  }

 private:
  static std::string pathAt(int dirFd, const char* name) {
    auto it = state.openPaths.find(dirFd);
    if (dirFd == AT_FDCWD || name[0] == '/') return name;
    std::string path = it == state.openPaths.end() ? "?" : it->second;
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path.append(name);
  }
};

// Lives as long as the process, so a call on another thread that saw it
// installed may still reach it after a disarm.
FaultHook hook;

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
    case Call::kMode:
      return "mode";
    case Call::kLease:
      return "lease";
    case Call::kSyncfs:
      return "syncfs";
    case Call::kLink:
      return "link";
    case Call::kWatch:
      return "watch";
    case Call::kDuplicate:
      return "dup";
    case Call::kCurrentDirectory:
      return "getcwd";
    case Call::kMakeDirectory:
      return "mkdir";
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
  state.armed = true;
  setCallHook(&hook);
}

void disarmFaults() {
  std::lock_guard<std::recursive_mutex> held(lock);
  setCallHook(nullptr);
  state = FaultState{};
}

void queueWatchOverflow() {
  std::lock_guard<std::recursive_mutex> held(lock);
  state.overflowQueued = true;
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

}  // namespace loopbak::sys
