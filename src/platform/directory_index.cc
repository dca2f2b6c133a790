#include "platform/directory_index.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/ascii_case.h"
#include "platform/folded_hashes.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

// A run touches a handful of directories; more are read again when needed.
constexpr size_t kMaxListings = 16;

constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;

// Names learnt from reads, by folded hash, for the hashes that come back.
constexpr size_t kMaxLearnt = 64;

// One directory's names, as folded hashes.
struct Listing {
  bool kept = false;  // false where the watch misses changes: read on each lookup
  int watch = -1;
  // A count may run high (a hit only costs a read of the directory) but never low.
  FoldedHashes names;
  // The one entry of a hash, as a read found it. It still answers while the
  // hash counts one name and the entry is there: the count never runs low.
  std::unordered_map<uint64_t, std::string> learnt;
  uint64_t lastUse = 0;
};

// Deletions that a replay leaves uncounted in the listing of `watch`: of
// every name, or of those that fold to `hash`. A read just made may have
// missed those names already; counting one too many only costs a read.
struct Unseen {
  int watch = -1;
  std::optional<uint64_t> hash;
};

// What a read of a directory finds for one name.
struct Scan {
  std::string first;  // the first entry equal to the name without case
  size_t folded = 0;  // entries whose names fold to the name's hash, when counted
  std::string last;   // the last of them
  bool complete = false;
};

class DirectoryIndex {
 public:
  // With `exactFirst` the name itself when it exists, before any variant.
  std::string find(const std::string& directory, std::string_view name, bool exactFirst) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat info {};
    if (sys::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    Listing* listing = nullptr;
    if (watching()) {
      applyEvents();
      listing = current(directory, info);
    }
    uint64_t hash = foldedHash(name);
    // No listing counts a taken form: only the directory knows its names.
    if (listing == nullptr || taken(hash)) {
      if (exactFirst && exists(directory, name)) return std::string(name);
      return scan(directory, name, false).first;
    }
    listing->lastUse = ++uses_;
    size_t count = listing->names.count(hash);
    // No name of this form, the exact one neither: mostly so for a new message.
    if (count == 0) return {};
    if (exactFirst && exists(directory, name)) return std::string(name);
    if (count == 1) {
      if (auto learnt = listing->learnt.find(hash); learnt != listing->learnt.end()) {
        struct stat entry {};
        std::string path = directory + "/" + learnt->second;
        if (sys::lstat(path.c_str(), &entry) == 0) {
          return equalIgnoringCase(learnt->second, name) ? learnt->second : std::string();
        }
        listing->learnt.erase(learnt);
      }
    }
    // Some name folds to this hash: only the directory says which, and which
    // of several variants comes first. Its count corrects the listing's.
    Scan found = scan(directory, name, true);
    if (found.complete) {
      listing->names.setCount(hash, found.folded);
      if (found.folded == 1) learn(*listing, hash, found.last);
      applyEvents({listing->watch, hash});
    }
    return found.first;
  }

  bool take(FoldedHashes& hashes, uint64_t hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hashes.count(hash) > 0) return false;
    hashes.add(hash);
    // What the listings counted of it goes: the taker refuses every later name of it.
    for (auto& [key, listing] : listings_) listing.names.setCount(hash, 0);
    return true;
  }

  void startTaking(TakenNames& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.push_back(&names);
  }

  void stopTaking(TakenNames& names) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(taken_, &names);
    // The listings left those names out: counts that now run low.
    dropAll();
  }

  void assume(std::optional<long> type) {
    std::lock_guard<std::mutex> lock(mutex_);
    assumedType_ = type;
    dropAll();
  }

 private:
  using Key = std::pair<dev_t, ino_t>;

  bool taken(uint64_t hash) const {
    return std::any_of(taken_.begin(), taken_.end(),
                       [hash](const TakenNames* names) { return names->holds(hash); });
  }

  // Whether inotify works here; without it every lookup reads the directory.
  bool watching() {
    if (fd_ == -1) {
      fd_ = sys::inotifyInit();
      if (fd_ < 0) fd_ = -2;
    }
    return fd_ >= 0;
  }

  // The listing of the directory `info` describes, read now if need be;
  // nullptr when none can be kept.
  Listing* current(const std::string& directory, const struct stat& info) {
    Key key{info.st_dev, info.st_ino};
    auto known = listings_.find(key);
    if (known != listings_.end()) {
      known->second.lastUse = ++uses_;
      return known->second.kept ? &known->second : nullptr;
    }
    if (listings_.size() >= kMaxListings) dropLeastUsed();
    // The watch comes first, so that no change after the read is missed; the
    // events of changes during the read are applied after it.
    int watch = sys::inotifyAddWatch(fd_, directory.c_str(), kWatched);
    if (watch < 0) return nullptr;
    if (byWatch_.count(watch)) {
      // The same directory under an older identity: read it afresh.
      drop(byWatch_[watch]);
      watch = sys::inotifyAddWatch(fd_, directory.c_str(), kWatched);
      if (watch < 0) return nullptr;
    }
    struct stat now {};
    if (sys::stat(directory.c_str(), &now) != 0 || now.st_dev != info.st_dev ||
        now.st_ino != info.st_ino) {
      sys::inotifyRemoveWatch(fd_, watch);
      return nullptr;
    }
    DIR* dir = sys::opendir(directory.c_str());
    if (dir == nullptr) {
      sys::inotifyRemoveWatch(fd_, watch);
      return nullptr;
    }
    if (!watchable(dir)) {
      sys::closedir(dir);
      sys::inotifyRemoveWatch(fd_, watch);
      // Remembered without names, so that later lookups go straight to it.
      listings_[key].lastUse = ++uses_;
      return nullptr;
    }
    std::deque<uint64_t> hashes;
    errno = 0;
    while (struct dirent* entry = sys::readdir(dir)) {
      const uint64_t hash = foldedHash(entry->d_name);
      if (!taken(hash)) hashes.push_back(hash);
    }
    bool complete = errno == 0;
    sys::closedir(dir);
    if (!complete) {
      sys::inotifyRemoveWatch(fd_, watch);
      return nullptr;
    }
    Listing& listing = listings_[key];
    listing.kept = true;
    listing.watch = watch;
    listing.names.reset(std::move(hashes));
    listing.lastUse = ++uses_;
    byWatch_[watch] = key;
    applyEvents({watch, std::nullopt});
    auto kept = listings_.find(key);
    return kept == listings_.end() ? nullptr : &kept->second;
  }

  static bool exists(const std::string& directory, std::string_view name) {
    std::string path = directory;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    struct stat entry {};
    return sys::lstat(path.c_str(), &entry) == 0;
  }

  static void learn(Listing& listing, uint64_t hash, const std::string& name) {
    if (listing.learnt.size() >= kMaxLearnt) listing.learnt.clear();
    listing.learnt[hash] = name;
  }

  bool watchable(DIR* dir) const {
    if (assumedType_) return watchSeesEveryChange(*assumedType_);
    struct statfs fileSystem {};
    return sys::fstatfs(dirfd(dir), &fileSystem) == 0 && watchSeesEveryChange(fileSystem.f_type);
  }

  // Brings every listing up to the changes queued so far.
  void applyEvents(Unseen unseen = {}) {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = sys::readEvents(fd_, buffer, sizeof buffer);
      if (got <= 0) return;  // nothing queued (EAGAIN) or no more to read
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Changes were lost: no listing can be trusted any longer.
          dropAll();
          continue;
        }
        auto watch = byWatch_.find(event->wd);
        if (watch == byWatch_.end()) continue;
        auto listing = listings_.find(watch->second);
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          drop(watch->second);
          continue;
        }
        if (event->len == 0 || listing == listings_.end()) continue;
        uint64_t hash = foldedHash(event->name);
        if (taken(hash)) continue;
        FoldedHashes& names = listing->second.names;
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) names.add(hash);
        bool missed = event->wd == unseen.watch && (!unseen.hash || *unseen.hash == hash);
        if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) && !missed) names.remove(hash);
      }
    }
  }

  void drop(Key key) {
    auto listing = listings_.find(key);
    if (listing == listings_.end()) return;
    if (listing->second.kept) {
      sys::inotifyRemoveWatch(fd_, listing->second.watch);
      byWatch_.erase(listing->second.watch);
    }
    listings_.erase(listing);
  }

  void dropAll() {
    for (auto& [key, listing] : listings_) {
      if (listing.kept) sys::inotifyRemoveWatch(fd_, listing.watch);
    }
    listings_.clear();
    byWatch_.clear();
  }

  void dropLeastUsed() {
    auto oldest = std::min_element(listings_.begin(), listings_.end(), [](auto& a, auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    if (oldest != listings_.end()) drop(oldest->first);
  }

  // Reads the directory for this one name: to its end when `count` asks for
  // the entries that fold to the same hash.
  static Scan scan(const std::string& directory, std::string_view name, bool count) {
    Scan found;
    DIR* dir = sys::opendir(directory.c_str());
    if (dir == nullptr) return found;
    uint64_t hash = foldedHash(name);
    errno = 0;
    while (struct dirent* entry = sys::readdir(dir)) {
      std::string_view entryName(entry->d_name);
      if (found.first.empty() && equalIgnoringCase(entryName, name)) {
        found.first = entryName;
        if (!count) break;
      }
      if (count && foldedHash(entryName) == hash) {
        ++found.folded;
        found.last = entryName;
      }
    }
    found.complete = errno == 0;
    sys::closedir(dir);
    return found;
  }

  std::mutex mutex_;
  int fd_ = -1;  // -1 before the first use, -2 when inotify is unavailable
  uint64_t uses_ = 0;
  std::optional<long> assumedType_;
  std::map<Key, Listing> listings_;
  std::unordered_map<int, Key> byWatch_;
  std::vector<const TakenNames*> taken_;  // those alive; a run has one
};

DirectoryIndex& index() {
  static DirectoryIndex* instance = new DirectoryIndex;  // lives until the process ends
  return *instance;
}

}  // namespace

std::string entryIgnoringCase(const std::string& directory, std::string_view name) {
  return index().find(directory, name, false);
}

std::string nameIgnoringCase(const std::string& directory, std::string_view name) {
  std::string found = index().find(directory, name, true);
  return found.empty() ? std::string(name) : found;
}

TakenNames::TakenNames() { index().startTaking(*this); }

TakenNames::~TakenNames() { index().stopTaking(*this); }

bool TakenNames::take(std::string_view name) { return index().take(hashes_, foldedHash(name)); }

bool watchSeesEveryChange(long fileSystemType) {
  // The magic numbers are 32 bits wide, whatever the width of f_type.
  switch (static_cast<uint32_t>(fileSystemType)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case FUSE_SUPER_MAGIC:
      return false;
    default:
      return true;
  }
}

void assumeFileSystemType(std::optional<long> type) { index().assume(type); }

}  // namespace loopbak
