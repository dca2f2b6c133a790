#include "platform/lasting_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

LastingIdentity of(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path;
  LastingIdentity identity = lastingIdentityOf(fd);
  close(fd);
  return identity;
}

// Two files of one file system share its id; each is itself, and where the
// file system gives birth times, a second file made in its place is not the
// first, whatever its inode.
TEST(LastingIdentity, TellsAFileAndItsFileSystem) {
  ScopedTempDir temp;
  writeFile(temp / "A", "a");
  writeFile(temp / "B", "b");
  const LastingIdentity a = of(temp / "A"), b = of(temp / "B");
  EXPECT_EQ(a.fileSystem, b.fileSystem);
  using Verdict = LastingIdentity::Verdict;
  EXPECT_EQ(a.against(of(temp / "A")), Verdict::kSame);
  if (a.born) {
    EXPECT_TRUE(b.born);
    LastingIdentity older = a;
    older.birth.tv_sec -= 1;
    EXPECT_EQ(older.against(a), Verdict::kOther) << "a birth time decides";
  }
  // Without birth times the file system's id tells only when it is the same.
  const LastingIdentity unborn{a.fileSystem, false, {}};
  EXPECT_EQ(unborn.against(unborn), a.fileSystem != 0 ? Verdict::kSame : Verdict::kUnknown);
  EXPECT_EQ((LastingIdentity{a.fileSystem + 1, false, {}}.against(unborn)), Verdict::kUnknown);
  EXPECT_EQ(LastingIdentity{}.against(a), Verdict::kUnknown) << "a record of the earlier format";
}

// What cannot be asked is unknown, not a match.
TEST(LastingIdentity, WhatCannotBeAskedIsUnknown) {
  ScopedTempDir temp;
  writeFile(temp / "A", "a");
  int fd = open((temp / "A").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  LastingIdentity identity;
  {
    sys::ScopedFault failing({sys::Call::kStat, 0, EIO});
    identity = lastingIdentityOf(fd);
  }
  close(fd);
  EXPECT_EQ(identity.fileSystem, 0u);
  EXPECT_FALSE(identity.born);
}

}  // namespace
}  // namespace loopbak
