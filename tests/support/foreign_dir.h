// A directory on another file system than a spool's, when the host has one
// at hand (/dev/shm), so that attached files there are copied across.
#pragma once

#include <string>

namespace loopbak::testing {

class ForeignDir {
 public:
  // Made on another file system than `spool`'s; none where there is none.
  explicit ForeignDir(const std::string& spool);
  ~ForeignDir();
  ForeignDir(const ForeignDir&) = delete;
  ForeignDir& operator=(const ForeignDir&) = delete;

  // Empty when there is none.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace loopbak::testing
