/*
 * Opens a directory and a file relative to it, then takes the read hold and the stamp.
 */
#include "support/held_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/sys.h"

namespace loopbak::testing {

HeldSource holdSource(const std::string& directory, const std::string& name) {
  HeldSource source;
  source.directory = Descriptor(sys::open(directory.c_str(), O_RDONLY | O_DIRECTORY));
  // EXPECT records a failure without stopping, so the later steps still run and a source is
  // returned.
  EXPECT_TRUE(source.directory.valid()) << directory;
  source.entry = {source.directory.get(), name};
  source.hold = HeldFile(sys::openat(source.directory.get(), name.c_str(), O_RDONLY));
  EXPECT_TRUE(source.hold.valid()) << directory + name;
  // One fstat supplies both the length to hold and the stamp.
  struct stat info {};
  EXPECT_EQ(sys::fstat(source.hold.get(), &info), 0);
  EXPECT_TRUE(holdForReading(source.hold.get(), info.st_size, &source.readHold).ok());
  source.stamp = stampOf(info);
  return source;
}

}  // namespace loopbak::testing
