// The kernel's word on files that writers finish in one directory, so that
// a run can take mail that arrived after its scan passed by.
#pragma once

#include <set>
#include <string>

namespace loopbak {

// Notes the names of ordinary-looking entries (no leading ".") that were
// closed after writing or moved into the directory since the watch began.
// Holds at most kLimit names, so its memory stays flat however busy the
// directory is; past that, or when the kernel's queue overflows, it says so
// and the caller looks at the whole directory again.
class DirectoryWatch {
 public:
  static constexpr size_t kLimit = 4096;

  // Watches host directory `directory`; without inotify (or the directory)
  // the watch notes nothing and never overflows.
  explicit DirectoryWatch(const std::string& directory);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  bool active() const { return fd_ >= 0; }
  // Takes in what the kernel has queued, without waiting.
  void collect();
  // Forgets `name`: a pass over it is about to see what was written so far.
  void passing(const std::string& name) { names_.erase(name); }
  // Takes out the next noted name; false when none is left.
  bool take(std::string* name);
  // Whether names were lost since the last call (and clears it).
  bool takeOverflow();

 private:
  int fd_ = -1;
  std::set<std::string> names_;
  bool overflow_ = false;
};

}  // namespace loopbak
