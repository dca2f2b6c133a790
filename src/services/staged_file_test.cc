#include "services/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
using testing::patternBytes;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

TEST(StagedFile, AppearsUnderItsNameOnlyWhenPublished) {
  ScopedTempDir dir;
  std::string final = dir / "msg";
  writeFile(final, "old");
  {
    StagedFile staged;
    ASSERT_TRUE(staged.create(final));
    ASSERT_TRUE(staged.append(patternBytes(150000)));
    EXPECT_EQ(readFile(final), "old");
    EXPECT_TRUE(makeDurable({&staged}));
    ASSERT_TRUE(staged.publish());
  }
  EXPECT_EQ(readFile(final), patternBytes(150000));
  {
    StagedFile abandoned;
    ASSERT_TRUE(abandoned.create(dir / "other"));
    abandoned.append("partial");
  }
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"msg"});
}

// The permission bits can be given before the flush that makes the bytes
// durable, so that they are durable with them: publish then sets them no
// second time. Without that call, publish gives them.
TEST(StagedFile, PermissionsGivenBeforeTheFlushAreKeptAtPublish) {
  ScopedTempDir dir;
  writeFile(dir / "source", "bytes");
  ASSERT_EQ(::chmod((dir / "source").c_str(), 0640), 0);
  struct stat source {};
  ASSERT_EQ(::stat((dir / "source").c_str(), &source), 0);
  const mode_t wanted = 0640 & ~sys::fileCreationMask();
  auto modeOf = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  };
  for (bool early : {true, false}) {
    SCOPED_TRACE(early ? "given before the flush" : "given at publish");
    const std::string name = early ? "early" : "late";
    StagedFile staged;
    ASSERT_TRUE(staged.create(dir / name));
    int fd = ::open((dir / "source").c_str(), O_RDONLY);
    staged.takePermissionsOf(fd, source);
    ::close(fd);
    ASSERT_TRUE(staged.append("bytes"));
    ASSERT_TRUE(staged.flushBuffer());
    if (early) {
      ASSERT_TRUE(staged.applyPermissions());
      EXPECT_EQ(modeOf(staged.temporaryPath()), wanted);
    } else {
      EXPECT_EQ(modeOf(staged.temporaryPath()), 0600u);
    }
    ASSERT_TRUE(makeDurable({&staged}));
    sys::ScopedFault tracing({sys::Call::kAny, -1, 0});
    ASSERT_TRUE(staged.publish());
    EXPECT_EQ(sys::callsSeen(sys::Call::kMode), early ? 0 : 1);
    EXPECT_EQ(modeOf(dir / name), wanted);
  }
}

// A file is linked only while it has no other name: a second one elsewhere
// would tie the published file to it. A killed run's own link, standing at
// the final name already, is taken as it is.
TEST(StagedFile, LinksOnlyAFileWithoutAnotherName) {
  ScopedTempDir dir;
  writeFile(dir / "from/F", "bytes");
  ::mkdir((dir / "to").c_str(), 0755);
  Descriptor from(::open((dir / "from").c_str(), O_RDONLY | O_DIRECTORY));
  Descriptor file(::open((dir / "from/F").c_str(), O_RDONLY));
  {
    StagedFile lone;
    ASSERT_TRUE(lone.createLink(dir / "to/M", from.get(), "F", file.get()));
    ASSERT_TRUE(lone.publish());
  }
  // Now F has two names, the second being the final one itself.
  {
    StagedFile again;
    EXPECT_TRUE(again.createLink(dir / "to/M", from.get(), "F", file.get()));
    EXPECT_TRUE(again.publish());
  }
  EXPECT_EQ(listDir(dir / "to"), std::vector<std::string>{"M"});
  {
    StagedFile second;
    EXPECT_FALSE(second.createLink(dir / "to/N", from.get(), "F", file.get()));
    EXPECT_FALSE(second.active());
  }
  EXPECT_EQ(listDir(dir / "to"), std::vector<std::string>{"M"});
  // A third name elsewhere: not even the run's own link is taken.
  ASSERT_EQ(::link((dir / "from/F").c_str(), (dir / "from/G").c_str()), 0);
  StagedFile third;
  EXPECT_FALSE(third.createLink(dir / "to/M", from.get(), "F", file.get()));
}

// What stands at the final name by the time of publishing, whether or not
// the file system can rename without replacing (EINVAL where it cannot).
TEST(StagedFile, PublishReplacesOnlyAWritableFile) {
  struct Case {
    const char* standing;  // what appears at the final name after create
    int error;             // what publish gives; 0 when it publishes
  };
  for (int noReplace : {0, EINVAL}) {
    for (Case c : {Case{"nothing", 0}, Case{"file", 0}, Case{"read-only file", EACCES},
                   Case{"directory", EISDIR}}) {
      SCOPED_TRACE(std::string(c.standing).append(noReplace ? ", no RENAME_NOREPLACE" : ""));
      ScopedTempDir dir;
      std::string final = dir / "msg";
      StagedFile staged;
      ASSERT_TRUE(staged.create(final));
      ASSERT_TRUE(staged.append("new"));
      std::string_view standing = c.standing;
      if (standing == "directory") {
        ASSERT_EQ(::mkdir(final.c_str(), 0755), 0);
      } else if (standing != "nothing") {
        writeFile(final, "old");
      }
      if (standing == "read-only file") {
        ASSERT_EQ(::chmod(final.c_str(), 0444), 0);
      }
      Status published;
      {
        sys::ScopedFault fault({sys::Call::kRename, noReplace ? 1 : -1, noReplace});
        published = staged.publish();
      }
      EXPECT_EQ(published.error(), c.error);
      if (c.error == 0) {
        EXPECT_EQ(readFile(final), "new");
      } else if (c.error == EACCES) {
        EXPECT_EQ(readFile(final), "old");
      }
      staged.discard();  // a refused file leaves no temporary behind
      EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"msg"});
    }
  }
}

// Appends of every size leave the file whole, written in 64 KiB blocks
// (a line split across two) and a tail, with writeback started every 4 MiB.
TEST(StagedFile, WritesWholeBlocksAndStartsWritebackAsItGrows) {
  ScopedTempDir dir;
  const std::string bytes = patternBytes(9 * 1024 * 1024 + 123);
  for (size_t piece : {size_t{1}, size_t{40000}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(piece);
    std::string final = dir / (std::string("msg").append(std::to_string(piece)));
    StagedFile staged;
    ASSERT_TRUE(staged.create(final));
    sys::ScopedFault trace({sys::Call::kAny, -1, 0});
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(staged.append(std::string_view(bytes).substr(at, piece)));
    }
    ASSERT_TRUE(staged.flushBuffer());
    // Pieces of a block or less go through the buffer; bigger ones may be
    // written several whole blocks at once.
    if (piece <= 65536) {
      EXPECT_EQ(sys::callsSeen(sys::Call::kWrite), 9 * 16 + 1);
    }
    EXPECT_EQ(sys::callsSeen(sys::Call::kWriteback), 2);
    ASSERT_TRUE(staged.publish());
    EXPECT_EQ(readFile(final), bytes);
  }
}

TEST(StagedFile, AFailedWritebackIsAFailedWrite) {
  ScopedTempDir dir;
  StagedFile staged;
  ASSERT_TRUE(staged.create(dir / "msg"));
  sys::ScopedFault fault({sys::Call::kWriteback, 1, EIO});
  Status appended = staged.append(patternBytes(5 * 1024 * 1024));
  EXPECT_FALSE(appended);
  EXPECT_EQ(appended.step(), Step::kWrite);
  EXPECT_EQ(appended.error(), EIO);
  EXPECT_FALSE(staged.publish());
  EXPECT_FALSE(exists(dir / "msg"));
}

TEST(StagedFile, RefusesToGoOnAfterAFailure) {
  ScopedTempDir dir;
  StagedFile staged;
  ASSERT_TRUE(staged.create(dir / "msg"));
  {
    sys::ScopedFault fault({sys::Call::kWrite, 0, ENOSPC});
    EXPECT_FALSE(staged.append(patternBytes(100000)));
  }
  EXPECT_EQ(staged.status().error(), ENOSPC);
  EXPECT_EQ(staged.status().step(), Step::kWrite);
  EXPECT_FALSE(staged.append("more"));
  EXPECT_FALSE(staged.publish());
  staged.discard();
  EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(StagedFile, AFailedCloseIsAFailedWrite) {
  ScopedTempDir dir;
  StagedFile staged;
  ASSERT_TRUE(staged.create(dir / "msg"));
  ASSERT_TRUE(staged.append("data"));
  {
    sys::ScopedFault fault({sys::Call::kClose, 1, EIO});
    EXPECT_FALSE(staged.publish());
  }
  EXPECT_EQ(staged.status().step(), Step::kClose);
  EXPECT_FALSE(exists(dir / "msg"));
}

TEST(Durability, FlushFailuresAreReportedOnce) {
  ScopedTempDir dir;
  StagedFile a, b;
  ASSERT_TRUE(a.create(dir / "a"));
  ASSERT_TRUE(b.create(dir / "b"));
  {
    sys::ScopedFault fault({sys::Call::kFsync, 1, EIO});
    Status flushed = makeDurable({&a, &b});
    EXPECT_EQ(flushed.error(), EIO);
    EXPECT_EQ(flushed.step(), Step::kFlush);
    EXPECT_EQ(sys::callsSeen(sys::Call::kFsync), 1);
  }
  EXPECT_TRUE(makeDurable({&a, &b}));
  EXPECT_TRUE(syncDirectory(dir.path()));
  EXPECT_EQ(syncDirectory(dir / "missing").error(), ENOENT);
}

// A group's files lie in a directory or two: each file system is flushed
// once, and it is told by one file of each directory, not a look at each.
TEST(Durability, OneFlushOfEachFileSystemFoundFromEachDirectory) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  std::vector<StagedFile> files(5);
  std::vector<const StagedFile*> all;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = std::string(i < 3 ? "" : "sub/").append(std::to_string(i));
    ASSERT_TRUE(files[i].create(dir / name));
    all.push_back(&files[i]);
  }
  sys::ScopedFault tracing({sys::Call::kAny, -1, 0});
  EXPECT_TRUE(makeDurable(all));
  EXPECT_EQ(sys::callsSeen(sys::Call::kFsync), 1);
  EXPECT_EQ(sys::callsSeen(sys::Call::kStat), 2);
}

TEST(Durability, LeftoversOfAKilledRunAreRemoved) {
  ScopedTempDir dir;
  writeFile(dir / ".loopbak-msg.abc", "partial");
  writeFile(dir / ".other", "kept");
  writeFile(dir / "MSG", "kept");
  mkdir((dir / ".loopbak-dir").c_str(), 0777);
  removeLeftovers(dir.path());
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{".loopbak-dir", ".other", "MSG"}));
  removeLeftovers(dir / "missing");
}

}  // namespace
}  // namespace loopbak
