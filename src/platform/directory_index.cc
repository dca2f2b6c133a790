#include "platform/directory_index.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/sys.h"

namespace loopbak {
namespace {

char toUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Hashes a name as its folded form, so that names differing in case meet.
struct FoldedHash {
  size_t operator()(std::string_view name) const {
    size_t hash = 14695981039346656037u;
    for (char c : name) hash = (hash ^ static_cast<unsigned char>(toUpper(c))) * 1099511628211u;
    return hash;
  }
};

struct FoldedEqual {
  bool operator()(std::string_view a, std::string_view b) const { return equalIgnoringCase(a, b); }
};

// A run touches a handful of directories; more are read again when needed.
constexpr size_t kMaxListings = 16;

constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;

// One directory's names, found by their folded form; one name per entry, so
// that a large directory costs little more than its names.
struct Listing {
  int watch = -1;
  std::unordered_multiset<std::string, FoldedHash, FoldedEqual> names;
  uint64_t lastUse = 0;
};

class DirectoryIndex {
 public:
  std::string find(const std::string& directory, std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    struct stat info {};
    if (sys::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
    Listing* listing = nullptr;
    if (watching()) {
      applyEvents();
      listing = current(directory, info);
    }
    if (listing == nullptr) return scan(directory, name);
    listing->lastUse = ++uses_;
    auto [first, last] = listing->names.equal_range(std::string(name));
    if (first == last) return {};
    // Among several variants only the directory knows which comes first.
    if (std::next(first) != last) return scan(directory, name);
    struct stat entry {};
    std::string path = directory + "/" + *first;
    if (sys::lstat(path.c_str(), &entry) == 0) return *first;
    // Gone without its event reaching us yet: ask the directory itself.
    listing->names.erase(first);
    return scan(directory, name);
  }

  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, listing] : listings_) inotify_rm_watch(fd_, listing.watch);
    listings_.clear();
    byWatch_.clear();
    if (fd_ >= 0) applyEvents();
  }

 private:
  using Key = std::pair<dev_t, ino_t>;

  // Whether inotify works here; without it every lookup reads the directory.
  bool watching() {
    if (fd_ == -1) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (fd_ < 0) fd_ = -2;
    }
    return fd_ >= 0;
  }

  // The listing of the directory `info` describes, read now if need be.
  Listing* current(const std::string& directory, const struct stat& info) {
    Key key{info.st_dev, info.st_ino};
    auto known = listings_.find(key);
    if (known != listings_.end()) return &known->second;
    if (listings_.size() >= kMaxListings) dropLeastUsed();
    // The watch comes first, so that no change after the read is missed; the
    // events of changes during the read are applied after it.
    int watch = inotify_add_watch(fd_, directory.c_str(), kWatched);
    if (watch < 0) return nullptr;
    if (byWatch_.count(watch)) {
      // The same directory under an older identity: read it afresh.
      drop(byWatch_[watch]);
      watch = inotify_add_watch(fd_, directory.c_str(), kWatched);
      if (watch < 0) return nullptr;
    }
    struct stat now {};
    if (sys::stat(directory.c_str(), &now) != 0 || now.st_dev != info.st_dev ||
        now.st_ino != info.st_ino) {
      inotify_rm_watch(fd_, watch);
      return nullptr;
    }
    Listing listing;
    listing.watch = watch;
    if (!read(directory, listing)) {
      inotify_rm_watch(fd_, watch);
      return nullptr;
    }
    byWatch_[watch] = key;
    listings_[key] = std::move(listing);
    applyEvents();
    auto kept = listings_.find(key);
    return kept == listings_.end() ? nullptr : &kept->second;
  }

  static bool read(const std::string& directory, Listing& listing) {
    DIR* dir = sys::opendir(directory.c_str());
    if (dir == nullptr) return false;
    errno = 0;
    while (struct dirent* entry = sys::readdir(dir)) add(listing, entry->d_name);
    bool complete = errno == 0;
    sys::closedir(dir);
    return complete;
  }

  static void add(Listing& listing, std::string_view name) {
    auto [first, last] = listing.names.equal_range(std::string(name));
    if (std::find(first, last, name) == last) listing.names.emplace(name);
  }

  static void remove(Listing& listing, std::string_view name) {
    auto [first, last] = listing.names.equal_range(std::string(name));
    auto exact = std::find(first, last, name);
    if (exact != last) listing.names.erase(exact);
  }

  // Brings every listing up to the changes queued so far.
  void applyEvents() {
    alignas(struct inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got <= 0) return;  // nothing queued (EAGAIN) or no more to read
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          // Changes were lost: no listing can be trusted any longer.
          for (auto& [key, listing] : listings_) inotify_rm_watch(fd_, listing.watch);
          listings_.clear();
          byWatch_.clear();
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
        std::string_view name(event->name);
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) add(listing->second, name);
        if (event->mask & (IN_DELETE | IN_MOVED_FROM)) remove(listing->second, name);
      }
    }
  }

  void drop(Key key) {
    auto listing = listings_.find(key);
    if (listing == listings_.end()) return;
    inotify_rm_watch(fd_, listing->second.watch);
    byWatch_.erase(listing->second.watch);
    listings_.erase(listing);
  }

  void dropLeastUsed() {
    auto oldest = std::min_element(listings_.begin(), listings_.end(), [](auto& a, auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    if (oldest != listings_.end()) drop(oldest->first);
  }

  // Reading the directory for this one name, when no listing can be kept.
  static std::string scan(const std::string& directory, std::string_view name) {
    DIR* dir = sys::opendir(directory.c_str());
    if (dir == nullptr) return {};
    std::string found;
    while (struct dirent* entry = sys::readdir(dir)) {
      if (equalIgnoringCase(entry->d_name, name)) {
        found = entry->d_name;
        break;
      }
    }
    sys::closedir(dir);
    return found;
  }

  std::mutex mutex_;
  int fd_ = -1;  // -1 before the first use, -2 when inotify is unavailable
  uint64_t uses_ = 0;
  std::map<Key, Listing> listings_;
  std::unordered_map<int, Key> byWatch_;
};

DirectoryIndex& index() {
  static DirectoryIndex* instance = new DirectoryIndex;  // lives until the process ends
  return *instance;
}

}  // namespace

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toUpper(a[i]) != toUpper(b[i])) return false;
  }
  return true;
}

std::string entryIgnoringCase(const std::string& directory, std::string_view name) {
  return index().find(directory, name);
}

void forgetDirectoryListings() { index().forget(); }

}  // namespace loopbak
