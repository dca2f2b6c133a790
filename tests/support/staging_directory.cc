/*
 * Opens a host directory, makes the work directory inside it, and holds both by descriptor, so
 * staging can name files relative to them.
 */
#include "support/staging_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "convert/work_directory.h"

namespace loopbak::testing {

StagingDirectory::StagingDirectory(const std::string& directory) {
  fd_ = Descriptor(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.valid()) throw std::runtime_error("cannot open " + directory);
  const std::string name(kWorkDirectoryName);
  ::mkdirat(fd_.get(), name.c_str(), 0700);
  // The result of mkdirat goes unchecked: a directory left from before is reused, and a failed
  // creation shows here.
  work_ = Descriptor(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!work_.valid()) throw std::runtime_error("cannot open the work directory of " + directory);
  workPath_ = directory;
  if (workPath_.empty() || workPath_.back() != '/') workPath_.push_back('/');
  // Both "in" and "in/" give "in/", then the name and "/".
  workPath_ += name + "/";
}

}  // namespace loopbak::testing
