// What names one file or directory whatever path reaches it: its device and
// inode.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace loopbak {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;

  static FileIdentity of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace loopbak
