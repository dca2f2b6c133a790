// A host directory held open as a run holds INMSG or parcel, with the work
// directory a run stages its files in: for tests that stage files without a
// whole spool.
#pragma once

#include <string>

#include "platform/descriptor.h"
#include "services/staged_file.h"

namespace loopbak::testing {

class StagingDirectory {
 public:
  // Opens `directory` (a host path) and makes its work directory.
  explicit StagingDirectory(const std::string& directory);

  int fd() const { return fd_.get(); }
  int work() const { return work_.get(); }
  // The host path of the work directory, ending with "/".
  const std::string& workPath() const { return workPath_; }
  // Where a file staged for `name` in this directory goes.
  StagingTarget target(const std::string& name) const { return {work(), fd(), name}; }
  // Creates `file` staged for `name` in this directory.
  Status create(StagedFile& file, const std::string& name) const {
    return file.create(work(), fd(), name);
  }

 private:
  Descriptor fd_;
  Descriptor work_;
  std::string workPath_;
};

}  // namespace loopbak::testing
