#include "services/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys.h"
#include "support/fault_injection.h"
#include "support/file_times.h"
#include "support/scoped_temp_dir.h"
#include "support/staging_directory.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
using testing::patternBytes;
using testing::readFile;
using testing::ScopedTempDir;
using testing::StagingDirectory;
using testing::writeFile;

// Stages a copy and gives it its name, as delivery does once the copy is
// durable; true when the copy stands under its name.
bool stageAndPublish(const std::string& source, const std::string& destination) {
  const size_t slash = destination.rfind('/');
  StagingDirectory at(destination.substr(0, slash));
  StagedFile staged;
  return stageCopy({AT_FDCWD, source}, at.target(destination.substr(slash + 1)), staged) &&
         staged.publish();
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info;
}

// A copy is as private as its source: its bits, less the umask, with the
// owner's write bit so that a later run can replace it.
TEST(StageCopy, CopiesBytesTimeAndTheSourcesPermissions) {
  const mode_t mask = sys::fileCreationMask();
  for (auto [size, mode] : {std::pair<size_t, mode_t>{0, 0500}, {40000, 0600}, {200000, 0664}}) {
    SCOPED_TRACE(size);
    ScopedTempDir dir;
    std::string source = dir / "src", destination = dir / "dst";
    writeFile(source, patternBytes(size));
    chmod(source.c_str(), mode);
    ASSERT_TRUE(testing::setModified(source, 800000000));
    EXPECT_TRUE(stageAndPublish(source, destination));
    EXPECT_EQ(readFile(destination), patternBytes(size));
    EXPECT_EQ(testing::modifiedTime(destination), 800000000);
    EXPECT_EQ(statOf(destination).st_mode & 0777, (mode | 0200) & ~mask);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"dst", "src"}));
  }
}

// Neither a link nor a name that a NUL would cut is a file to copy.
TEST(StageCopy, NeverFollowsALinkOrANameCutByANul) {
  ScopedTempDir dir;
  writeFile(dir / "secret", "private");
  ASSERT_EQ(symlink("secret", (dir / "link").c_str()), 0);
  StagingDirectory at(dir.path());
  StagedFile staged;
  Status linked = stageCopy({AT_FDCWD, dir / "link"}, at.target("dst"), staged);
  EXPECT_EQ(linked.step(), Step::kOpen);
  EXPECT_EQ(linked.error(), ELOOP);
  Status cut =
      stageCopy({AT_FDCWD, dir / "secret" + std::string(1, '\0') + "x"}, at.target("dst"), staged);
  EXPECT_EQ(cut.step(), Step::kOpen);
  EXPECT_FALSE(staged.active());
}

TEST(StageCopy, ReplacesAnExistingFileButNotAReadOnlyOne) {
  ScopedTempDir dir;
  writeFile(dir / "src", "new");
  writeFile(dir / "dst", "old contents");
  EXPECT_TRUE(stageAndPublish(dir / "src", dir / "dst"));
  EXPECT_EQ(readFile(dir / "dst"), "new");
  writeFile(dir / "ro", "kept");
  chmod((dir / "ro").c_str(), 0444);
  EXPECT_FALSE(stageAndPublish(dir / "src", dir / "ro"));
  EXPECT_EQ(readFile(dir / "ro"), "kept");
}

TEST(StageCopy, FailsWithoutLeavingAnythingBehind) {
  ScopedTempDir dir;
  writeFile(dir / "src", "x");
  mkdir((dir / "sub").c_str(), 0777);
  StagedFile nowhere;
  EXPECT_EQ(stageCopy({AT_FDCWD, dir / "src"}, {-1, -1, "dst"}, nowhere).error(), EBADF);
  EXPECT_FALSE(stageAndPublish(dir / "none", dir / "dst"));
  EXPECT_FALSE(stageAndPublish(dir / "sub", dir / "dst"));  // a directory is no file
  EXPECT_FALSE(stageAndPublish(dir / "src", dir / "sub"));  // nor a destination
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"src", "sub"}));
  EXPECT_TRUE(listDir(dir / ".loopbak").empty());
  EXPECT_TRUE(listDir(dir / "sub").empty());
}

// Whatever call fails, the destination is whole or as before, the source is
// unchanged and no temporary file stays.
TEST(StageCopy, AFailureAtAnyCallIsAllOrNothing) {
  for (int error : {ENOSPC, EIO, EACCES}) {
    bool struck = true;
    for (long n = 1; struck; ++n) {
      SCOPED_TRACE("error " + std::to_string(error) + " at call " + std::to_string(n));
      ScopedTempDir dir;
      std::string source = dir / "src", destination = dir / "dst";
      writeFile(source, patternBytes(100000));
      writeFile(destination, "before");
      bool result;
      {
        sys::ScopedFault fault({sys::Call::kAny, n, error});
        result = stageAndPublish(source, destination);
        struck = sys::faultStruck();
      }
      std::string now = readFile(destination);
      EXPECT_TRUE(now == "before" || now == patternBytes(100000));
      if (result) {
        EXPECT_EQ(now, patternBytes(100000));
      } else if (now == "before") {
        EXPECT_TRUE(struck);
      }
      EXPECT_EQ(readFile(source), patternBytes(100000));
      EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"dst", "src"}));
      if (HasFailure()) return;
    }
  }
}

// Each file is stamped as it stands, then some are changed before the
// deletion: only an unchanged, writable regular file goes.
TEST(DeleteIfUnchanged, DeletesOnlyUnchangedWritableRegularFiles) {
  ScopedTempDir dir;
  writeFile(dir / "plain", "x");
  writeFile(dir / "ro", "x");
  chmod((dir / "ro").c_str(), 0444);
  mkdir((dir / "sub").c_str(), 0777);
  writeFile(dir / "target", "x");
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  writeFile(dir / "grown", "x");
  writeFile(dir / "gone", "x");
  struct Case {
    const char* name;
    bool changed;
    int error;  // of the deletion, when unchanged
    bool kept;
  } cases[] = {
      {"plain", false, 0, false},    {"ro", false, EACCES, true}, {"sub", false, EINVAL, true},
      {"link", false, EINVAL, true}, {"grown", true, 0, true},    {"gone", true, 0, false},
  };
  std::vector<FileStamp> stamps;
  for (const Case& c : cases) {
    struct stat info {};
    ASSERT_EQ(lstat((dir / c.name).c_str(), &info), 0) << c.name;
    stamps.push_back(stampOf(info));
  }
  writeFile(dir / "grown", "xy");
  ASSERT_EQ(unlink((dir / "gone").c_str()), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Deletion deletion = deleteIfUnchanged({AT_FDCWD, dir / c.name}, stamps[i]);
    EXPECT_EQ(deletion.changed, c.changed) << c.name;
    if (!c.changed) {
      EXPECT_EQ(deletion.status.error(), c.error) << c.name;
    }
    EXPECT_EQ(exists(dir / c.name), c.kept) << c.name;
  }
  EXPECT_TRUE(exists(dir / "target")) << "a link's target is not the link";
}

// A deletion reaches the entry through the directory held since the file
// was read: whatever now stands on the path, only that file goes, and only
// while it is unchanged, writable and regular.
TEST(DeleteIfUnchanged, DeletesOnlyTheFileThatWasReadThroughItsHeldDirectory) {
  ScopedTempDir dir;
  mkdir((dir / "held").c_str(), 0777);
  writeFile(dir / "held/plain", "x");
  writeFile(dir / "held/ro", "x");
  chmod((dir / "held/ro").c_str(), 0444);
  writeFile(dir / "held/changed", "x");
  mkdir((dir / "held/sub").c_str(), 0777);
  int held = open((dir / "held").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(held, 0);
  auto stamp = [&](const std::string& name) {
    struct stat info {};
    fstatat(held, name.c_str(), &info, AT_SYMLINK_NOFOLLOW);
    return stampOf(info);
  };
  const FileStamp plain = stamp("plain"), ro = stamp("ro"), sub = stamp("sub");
  const FileStamp changed = stamp("changed");
  writeFile(dir / "held/changed", "grown");
  // The directory moves away and another with the same names takes its place.
  ASSERT_EQ(rename((dir / "held").c_str(), (dir / "moved").c_str()), 0);
  mkdir((dir / "held").c_str(), 0777);
  writeFile(dir / "held/plain", "decoy");

  Deletion deleted = deleteIfUnchanged({held, "plain"}, plain);
  EXPECT_FALSE(deleted.changed);
  EXPECT_TRUE(deleted.status);
  EXPECT_FALSE(exists(dir / "moved/plain"));
  EXPECT_EQ(readFile(dir / "held/plain"), "decoy");
  EXPECT_EQ(deleteIfUnchanged({held, "ro"}, ro).status.error(), EACCES);
  EXPECT_TRUE(exists(dir / "moved/ro"));
  EXPECT_EQ(deleteIfUnchanged({held, "sub"}, sub).status.error(), EINVAL);
  EXPECT_TRUE(deleteIfUnchanged({held, "changed"}, changed).changed);
  EXPECT_TRUE(exists(dir / "moved/changed"));
  EXPECT_TRUE(deleteIfUnchanged({held, "none"}, plain).changed);
  close(held);
}

}  // namespace
}  // namespace loopbak
