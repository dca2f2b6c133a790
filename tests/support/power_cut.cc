/*
 * Keeps a picture of what has been flushed beside the live directories, and after the run rebuilds
 * the directories from it. The hook's callbacks reduce a call to its kind, path and descriptor for
 * `seen`, which decides on the cut, saves files about to lose a name and updates `durableState_`.
 * `leaveWhatSurvives` then restores names, bytes and modes from that state and the attic's links.
 * Files are matched by device and inode, so a rename does not lose track of them. `mutex_` guards
 * the shared state, because a run may call from several threads.
 */
#include "support/power_cut.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>

#include "convert/deletion_record.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

// The whole content of what `fd` is open on, whatever its access mode.
std::string bytesOf(int fd) { return readFile("/proc/self/fd/" + std::to_string(fd)); }

// The regular files of one directory, name -> file.
std::map<std::string, FileKey> filesIn(const std::string& dir) {
  std::map<std::string, FileKey> files;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) throw std::runtime_error("cannot read " + dir);
  while (dirent* entry = readdir(stream)) {
    struct stat info {};
    // Symbolic links are not followed and so fail the regular-file test, as subdirectories do; an
    // entry that vanishes between readdir and fstatat is passed over.
    if (fstatat(dirfd(stream), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode)) {
      files[entry->d_name] = {info.st_dev, info.st_ino};
    }
  }
  closedir(stream);
  return files;
}

std::string joined(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

// The maps are sorted, so equal states give equal text. With bytes, a line reads like
// "/d/a=12:H:420", where H is the hash of the content and 420 is mode 0644 in decimal.
std::string TreeState::fingerprint(bool withBytes) const {
  std::string print;
  for (auto& [dir, files] : entries) {
    for (auto& [name, inode] : files) {
      print.append(dir).append("/").append(name).append("=").append(std::to_string(inode.second));
      if (withBytes) {
        auto it = bytes.find(inode);
        const std::string& held = it == bytes.end() ? std::string() : it->second;
        print.append(":").append(std::to_string(std::hash<std::string>()(held)));
        auto mode = modes.find(inode);
        if (mode != modes.end()) print.append(":").append(std::to_string(mode->second));
      }
      print.append("\n");
    }
  }
  return print;
}

PowerCutModel::PowerCutModel(std::vector<std::string> dirs, const std::vector<std::string>& attics)
    : dirs_(std::move(dirs)) {
  // Attics come first because each directory is then checked for one on its own device: a hard
  // link cannot cross file systems.
  for (const std::string& attic : attics) {
    struct stat info {};
    if (stat(attic.c_str(), &info) != 0) throw std::runtime_error("no attic " + attic);
    attics_[info.st_dev] = attic;
  }
  for (const std::string& dir : dirs_) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) throw std::runtime_error("no directory " + dir);
    if (attics_.count(info.st_dev) == 0) throw std::runtime_error("no attic beside " + dir);
    dirInodes_[{info.st_dev, info.st_ino}] = dir;
    dirDevices_[dir] = info.st_dev;
  }
  // The starting state is taken before the hook goes in, so that index 0 is complete before the
  // first call can arrive.
  durableState_ = scan(true);
  durable_.push_back(durableState_.fingerprint(true));
  sys::setCallHook(this);
  installed_ = true;
}

PowerCutModel::~PowerCutModel() {
  if (installed_) sys::setCallHook(nullptr);
}

TreeState PowerCutModel::scan(bool withBytes) const {
  TreeState state;
  for (const std::string& dir : dirs_) {
    state.entries[dir] = filesIn(dir);
    if (!withBytes) continue;
    for (auto& [name, inode] : state.entries[dir]) {
      state.bytes[inode] = readFile(joined(dir, name));
      struct stat info {};
      if (lstat(joined(dir, name).c_str(), &info) == 0) state.modes[inode] = info.st_mode & 07777;
    }
  }
  return state;
}

bool PowerCutModel::before(sys::Call kind, const char* path) {
  return seen(kind, path == nullptr ? std::string() : std::string(path), -1);
}

bool PowerCutModel::beforeOn(sys::Call kind, int fd) {
  std::string path;
  {
    // The lock is dropped before `seen`, which takes it again: locking a std::mutex twice in one
    // thread is undefined. An unknown descriptor leaves the path empty.
    std::lock_guard<std::mutex> held(mutex_);
    auto it = fdPaths_.find(fd);
    if (it != fdPaths_.end()) path = it->second;
  }
  return seen(kind, path, fd);
}

bool PowerCutModel::beforeAt(sys::Call kind, int dirFd, const char* name) {
  std::string path;
  {
    std::lock_guard<std::mutex> held(mutex_);
    path = pathAt(dirFd, name);
  }
  return seen(kind, path, -1);
}

void PowerCutModel::opened(int fd, const char* path) {
  std::lock_guard<std::mutex> held(mutex_);
  fdPaths_[fd] = path;
}

void PowerCutModel::openedAt(int fd, int dirFd, const char* name) {
  std::lock_guard<std::mutex> held(mutex_);
  fdPaths_[fd] = pathAt(dirFd, name);
}

std::string PowerCutModel::atticPath(const FileKey& file) const {
  auto attic = attics_.find(file.first);
  return joined(attic == attics_.end() ? "?" : attic->second, std::to_string(file.second));
}

// As in the system's own "at" calls, an absolute name ignores `dirFd`. With descriptor 7 opened on
// "/s/w", the name "a" gives "/s/w/a". The caller holds `mutex_`.
std::string PowerCutModel::pathAt(int dirFd, const char* name) const {
  if (dirFd == AT_FDCWD || name[0] == '/') return name;
  auto it = fdPaths_.find(dirFd);
  return joined(it == fdPaths_.end() ? "?" : it->second, name);
}

bool PowerCutModel::seen(sys::Call kind, const std::string& path, int fd) {
  // The sleep comes before the lock, or the delayed thread would hold up the run's other calls
  // too.
  if (delay_.count() > 0 && std::this_thread::get_id() != owner_)
    std::this_thread::sleep_for(delay_);
  std::lock_guard<std::mutex> held(mutex_);
  ++calls_;
  if (recording_) {
    TreeState now = scan(true);
    live_.push_back(TreeState{now.entries, {}, {}}.fingerprint(false));
    // A file whose permission bits were never flushed keeps those it has.
    std::map<FileKey, mode_t> modes = now.modes;
    for (auto& [file, mode] : durableState_.modes) modes[file] = mode;
    std::string inOrder = TreeState{now.entries, durableState_.bytes, modes}.fingerprint(true);
    inOrder_.push_back(inOrder == now.fingerprint(true) ? "" : inOrder);
  }
  const bool flush = kind == sys::Call::kFsync || kind == sys::Call::kSyncfs;
  // Taken before this call is counted, so a flush is not cut by its own index: with
  // `cutAfterFlush_` at 2, the second flush sees 1 and passes, and the next call sees 2 and is
  // cut. The default of -1 matches no count.
  const long flushedBefore = flushes_;
  if (flush) ++flushes_;
  // `cutWhen_` runs with `mutex_` held, so it must not make a hooked call itself.
  if (!cutDone_ && ((cutCall_ != 0 && calls_ == cutCall_) || flushedBefore == cutAfterFlush_ ||
                    (cutWhen_ && cutWhen_(kind, path)))) {
    cutDone_ = true;
  }
  if (cutDone_) {
    errno = EIO;
    return true;
  }
  // The link must be made while `path` still leads to the file; after an unlink the inode could be
  // freed and its number given to a new file.
  if (kind == sys::Call::kUnlink || kind == sys::Call::kRename) keep(path);
  if (!flush) return false;
  // A flush without a usable descriptor, or of an unwatched directory, leaves the durable state
  // unchanged but is still recorded below, so that entry n stays flush n.
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) == 0) {
    if (kind == sys::Call::kSyncfs) {
      TreeState now = scan(true);
      for (auto& [dir, files] : now.entries) {
        if (dirDevices_.at(dir) == info.st_dev) durableState_.entries[dir] = files;
      }
      for (auto& [file, bytes] : now.bytes) {
        if (file.first == info.st_dev) durableState_.bytes[file] = bytes;
      }
      for (auto& [file, mode] : now.modes) {
        if (file.first == info.st_dev) durableState_.modes[file] = mode;
      }
    } else if (S_ISDIR(info.st_mode)) {
      auto dir = dirInodes_.find({info.st_dev, info.st_ino});
      if (dir != dirInodes_.end()) flushDirectory(dir->second);
    } else if (S_ISREG(info.st_mode)) {
      // Read through the descriptor and stored by identity, so bytes flushed under a temporary
      // name still count after the rename.
      durableState_.bytes[{info.st_dev, info.st_ino}] = bytesOf(fd);
    }
  }
  if (recording_) durable_.push_back(durableState_.fingerprint(true));
  return false;
}

// Take a file moved from A/x to B/y: making only B's entries durable would leave it with both
// names. It counts as moved because B gained it, so the stale A/x is erased; when A is flushed
// instead, B/y is added.
void PowerCutModel::flushDirectory(const std::string& dir) {
  const std::map<std::string, FileKey> before = durableState_.entries[dir];
  const std::map<std::string, FileKey> now = filesIn(dir);
  durableState_.entries[dir] = now;
  // A rename is one transaction of the journal, whichever of its two
  // directories is flushed: a file moved into or out of this directory from
  // another has its names there made durable too.
  std::set<FileKey> moved;
  auto changed = [&moved](const std::map<std::string, FileKey>& from,
                          const std::map<std::string, FileKey>& to) {
    for (const auto& [name, inode] : from) {
      auto it = to.find(name);
      if (it == to.end() || it->second != inode) moved.insert(inode);
    }
  };
  changed(now, before);
  changed(before, now);
  for (const std::string& other : dirs_) {
    if (other == dir) continue;
    const std::map<std::string, FileKey> live = filesIn(other);
    std::map<std::string, FileKey>& durable = durableState_.entries[other];
    for (auto it = durable.begin(); it != durable.end();) {
      auto there = live.find(it->first);
      const bool gone = there == live.end() || there->second != it->second;
      it = moved.count(it->second) != 0 && gone ? durable.erase(it) : std::next(it);
    }
    for (const auto& [name, inode] : live) {
      if (moved.count(inode) != 0) durable.emplace(name, inode);
    }
  }
}

void PowerCutModel::keep(const std::string& path) {
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  const FileKey key{info.st_dev, info.st_ino};
  // One link is enough however many names the file loses, and while that link exists the inode
  // number cannot be reused.
  if (kept_.count(key) != 0) return;
  bool named = false;
  for (auto& [dir, files] : durableState_.entries) {
    for (auto& [name, inode] : files) named = named || inode == key;
  }
  // A file with neither a durable name nor flushed bytes has nothing that a cut could bring back,
  // so it needs no link.
  if (!named && durableState_.bytes.count(key) == 0) return;
  // Said after the run: a throw here would end the thread that made the call.
  if (link(path.c_str(), atticPath(key).c_str()) != 0) {
    if (unkept_.empty()) unkept_ = path;
    return;
  }
  kept_[key] = true;
  // `info` was read before link(), which itself changes the status time.
  changedBeforeKept_[key] = info.st_ctim;
}

// Call this once the run's threads have ended. The order matters: files to be brought back get an
// attic link first, then the wrong live names go, then the durable names are linked and filled.
// Removing names first could drop a file's last link and lose it.
void PowerCutModel::leaveWhatSurvives(Names names) {
  sys::setCallHook(nullptr);
  installed_ = false;
  std::lock_guard<std::mutex> held(mutex_);
  if (!unkept_.empty()) throw std::runtime_error("the model could not keep " + unkept_);
  const TreeState live = scan(false);
  if (names == Names::kAsTheyStand) durableState_.entries = live.entries;
  // A file the durable names want where it is not now must be at hand in the
  // attic before any live name goes. A file already in its place is left
  // alone, so that its status stays as the run left it.
  for (auto& [dir, files] : durableState_.entries) {
    const auto& had = live.entries.at(dir);
    for (auto& [name, inode] : files) {
      auto it = had.find(name);
      if ((it != had.end() && it->second == inode) || kept_.count(inode) != 0) continue;
      std::string from;
      for (auto& [liveDir, liveFiles] : live.entries) {
        for (auto& [liveName, liveInode] : liveFiles)
          if (liveInode == inode) from = joined(liveDir, liveName);
      }
      struct stat before {};
      if (from.empty() || lstat(from.c_str(), &before) != 0 ||
          link(from.c_str(), atticPath(inode).c_str()) != 0) {
        throw std::runtime_error("the model lost the file of " + joined(dir, name));
      }
      kept_[inode] = true;
      changedBeforeKept_[inode] = before.st_ctim;
    }
  }
  for (auto& [dir, files] : live.entries) {
    const auto& wanted = durableState_.entries[dir];
    for (auto& [name, inode] : files) {
      auto it = wanted.find(name);
      // A name that leads to a different file goes too, since link() fails on an existing name. If
      // the run swapped a and b, both are removed here and both are linked back below.
      if (it == wanted.end() || it->second != inode) unlink(joined(dir, name).c_str());
    }
  }
  for (auto& [dir, files] : durableState_.entries) {
    const auto& had = live.entries.at(dir);
    for (auto& [name, inode] : files) {
      std::string path = joined(dir, name);
      auto it = had.find(name);
      if ((it == had.end() || it->second != inode) &&
          link(atticPath(inode).c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot bring back " + path);
      }
      auto bytes = durableState_.bytes.find(inode);
      const std::string wanted = bytes == durableState_.bytes.end() ? "" : bytes->second;
      // Only a difference is written, because a write would change the modification time.
      if (readFile(path) != wanted) {
        // In place, so that every name of the file holds what survived.
        int out = ::open(path.c_str(), O_WRONLY | O_TRUNC);
        bool written = out >= 0 && ::write(out, wanted.data(), wanted.size()) ==
                                       static_cast<ssize_t>(wanted.size());
        if (out >= 0) ::close(out);
        if (!written) throw std::runtime_error("cannot write back " + path);
      }
      // The mode follows the bytes, because a read-only mode put back first would refuse the open
      // for writing to a user other than root.
      auto mode = durableState_.modes.find(inode);
      struct stat info {};
      if (mode != durableState_.modes.end() && lstat(path.c_str(), &info) == 0 &&
          (info.st_mode & 07777) != mode->second && chmod(path.c_str(), mode->second) != 0) {
        throw std::runtime_error("cannot give back the mode of " + path);
      }
    }
  }
  // Dropping these links changes the status times once more, so the records can be adjusted only
  // after it.
  for (auto& [inode, kept] : kept_) unlink(atticPath(inode).c_str());
  kept_.clear();
  giveBackStatusTimes();
}

// Suppose a file had status time 100 when it was kept and has 160 now. A record that gives it 100
// is changed to 160, while one that gives it 90 is left alone, because that one did not match
// before the model's link either.
void PowerCutModel::giveBackStatusTimes() {
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  // The status time each kept file had before the model linked it, and the
  // one the model's links gave it, for the files that are back.
  std::map<FileKey, std::pair<timespec, timespec>> moved;
  for (auto& [dir, files] : durableState_.entries) {
    for (auto& [name, inode] : files) {
      auto before = changedBeforeKept_.find(inode);
      struct stat now {};
      if (before == changedBeforeKept_.end() || lstat(joined(dir, name).c_str(), &now) != 0 ||
          same(now.st_ctim, before->second)) {
        continue;
      }
      moved[inode] = {before->second, now.st_ctim};
    }
  }
  changedBeforeKept_.clear();
  if (moved.empty()) return;
  // Every record that survived, wherever the run keeps them: any file that
  // reads as one.
  for (auto& [dir, files] : durableState_.entries) {
    for (auto& [name, inode] : files) {
      const std::string path = joined(dir, name);
      std::optional<std::vector<RecordedFile>> record = decodeRecord(readFile(path));
      if (!record) continue;
      bool changed = false;
      for (RecordedFile& file : *record) {
        auto it = moved.find({file.stamp.identity.device, file.stamp.identity.inode});
        if (it == moved.end() || !same(file.stamp.changed, it->second.first)) continue;
        file.stamp.changed = it->second.second;
        changed = true;
      }
      // A record in which no stamp changed is not rewritten, so its own times stay.
      if (!changed) continue;
      const std::string bytes = encodeRecord(*record);
      int out = ::open(path.c_str(), O_WRONLY | O_TRUNC);
      bool written = out >= 0 &&
                     ::write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (out >= 0) ::close(out);
      if (!written) throw std::runtime_error("cannot write back " + path);
    }
  }
}

}  // namespace loopbak::testing
