/*
 * Uses device numbers to tell whether /dev/shm is a second file system, and owns the directory
 * made there.
 */
#include "support/foreign_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace loopbak::testing {

ForeignDir::ForeignDir(const std::string& spool) {
  struct stat here {
  }, there{};
  std::string pattern = "/dev/shm/loopbak-foreign-XXXXXX";
  // mkdtemp stands last, so nothing is created unless the earlier checks pass.
  if (stat(spool.c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
      here.st_dev == there.st_dev || mkdtemp(pattern.data()) == nullptr) {
    return;
  }
  path_ = pattern;
}

ForeignDir::~ForeignDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace loopbak::testing
