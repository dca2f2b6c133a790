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

TEST(StagedFile, AppearsUnderItsNameOnlyWhenPublished) {
  ScopedTempDir dir;
  std::string final = dir / "msg";
  writeFile(final, "old");
  StagingDirectory at(dir.path());
  {
    StagedFile staged;
    ASSERT_TRUE(at.create(staged, "msg"));
    ASSERT_TRUE(staged.append(patternBytes(150000)));
    EXPECT_EQ(readFile(final), "old");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"msg"}));
    EXPECT_EQ(listDir(at.workPath()).size(), 1u) << "staged in the work directory";
    EXPECT_TRUE(makeDurable({&staged}));
    ASSERT_TRUE(staged.publish());
  }
  EXPECT_EQ(readFile(final), patternBytes(150000));
  {
    StagedFile abandoned;
    ASSERT_TRUE(at.create(abandoned, "other"));
    abandoned.append("partial");
  }
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"msg"}));
  EXPECT_TRUE(listDir(at.workPath()).empty());
}

// Staged and published through the held directories: a directory swapped
// on its path for a link to another gets nothing, before or after the
// file is staged.
TEST(StagedFile, ASwappedDirectoryGetsNothing) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir((dir / "inmsg").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  StagingDirectory at(dir / "inmsg");
  StagedFile before, after;
  ASSERT_TRUE(at.create(before, "A"));
  ASSERT_EQ(::rename((dir / "inmsg").c_str(), (dir / "moved").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "inmsg").c_str()), 0);
  ASSERT_TRUE(at.create(after, "B"));
  for (StagedFile* staged : {&before, &after}) {
    ASSERT_TRUE(staged->append("mail"));
    ASSERT_TRUE(staged->publish());
  }
  EXPECT_TRUE(listDir(dir / "elsewhere").empty());
  EXPECT_EQ(listDir(dir / "moved"), (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(listDir(dir / "moved/.loopbak").empty());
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
    StagingDirectory at(dir.path());
    StagedFile staged;
    ASSERT_TRUE(at.create(staged, name));
    int fd = ::open((dir / "source").c_str(), O_RDONLY);
    staged.takePermissionsOf(fd, source);
    ::close(fd);
    ASSERT_TRUE(staged.append("bytes"));
    ASSERT_TRUE(staged.flushBuffer());
    if (early) {
      ASSERT_TRUE(staged.applyPermissions());
      EXPECT_EQ(modeOf(at.workPath() + "/" + staged.temporaryName()), wanted);
    } else {
      EXPECT_EQ(modeOf(at.workPath() + "/" + staged.temporaryName()), 0600u);
    }
    // Moved into its group, as a finished message is: what was set stays set.
    StagedFile moved = std::move(staged);
    ASSERT_TRUE(makeDurable({&moved}));
    sys::ScopedFault tracing({sys::Call::kAny, -1, 0});
    ASSERT_TRUE(moved.publish());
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
  StagingDirectory to(dir / "to");
  {
    StagedFile lone;
    ASSERT_TRUE(lone.createLink(to.work(), to.fd(), "M", from.get(), "F", file.get()));
    ASSERT_TRUE(lone.publish());
  }
  // Now F has two names, the second being the final one itself.
  {
    StagedFile again;
    EXPECT_TRUE(again.createLink(to.work(), to.fd(), "M", from.get(), "F", file.get()));
    EXPECT_TRUE(again.publish());
  }
  EXPECT_EQ(listDir(dir / "to"), (std::vector<std::string>{"M"}));
  {
    StagedFile second;
    EXPECT_FALSE(second.createLink(to.work(), to.fd(), "N", from.get(), "F", file.get()));
    EXPECT_FALSE(second.active());
  }
  EXPECT_EQ(listDir(dir / "to"), (std::vector<std::string>{"M"}));
  EXPECT_TRUE(listDir(to.workPath()).empty());
  // A third name elsewhere: not even the run's own link is taken.
  ASSERT_EQ(::link((dir / "from/F").c_str(), (dir / "from/G").c_str()), 0);
  StagedFile third;
  EXPECT_FALSE(third.createLink(to.work(), to.fd(), "M", from.get(), "F", file.get()));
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
      StagingDirectory at(dir.path());
      StagedFile staged;
      ASSERT_TRUE(at.create(staged, "msg"));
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
      EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"msg"}));
      EXPECT_TRUE(listDir(at.workPath()).empty());
    }
  }
}

// Appends of every size leave the file whole, written in 64 KiB blocks
// (a line split across two) up to the first 4 MiB, whose writeback then
// starts; the rest from a thread of its own in pieces of 256 KiB and a
// tail, with writeback started every 4 MiB.
TEST(StagedFile, WritesWholeBlocksAndStartsWritebackAsItGrows) {
  ScopedTempDir dir;
  const std::string bytes = patternBytes(9 * 1024 * 1024 + 123);
  StagingDirectory at(dir.path());
  for (size_t piece : {size_t{1}, size_t{40000}, size_t{65536}, size_t{200000}}) {
    SCOPED_TRACE(piece);
    const std::string name = std::string("msg").append(std::to_string(piece));
    std::string final = dir / name;
    StagedFile staged;
    ASSERT_TRUE(at.create(staged, name));
    sys::ScopedFault trace({sys::Call::kAny, -1, 0});
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(staged.append(std::string_view(bytes).substr(at, piece)));
    }
    ASSERT_TRUE(staged.flushBuffer());
    // Pieces of a block or less go through the buffer; bigger ones may be
    // written several whole blocks at once.
    if (piece <= 65536) {
      EXPECT_EQ(sys::callsSeen(sys::Call::kWrite), 4 * 16 + 5 * 4 + 1);
    }
    EXPECT_EQ(sys::callsSeen(sys::Call::kWriteback), 2);
    ASSERT_TRUE(staged.publish());
    EXPECT_EQ(readFile(final), bytes);
  }
}

TEST(StagedFile, AFailedWritebackIsAFailedWrite) {
  ScopedTempDir dir;
  StagingDirectory at(dir.path());
  StagedFile staged;
  ASSERT_TRUE(at.create(staged, "msg"));
  sys::ScopedFault fault({sys::Call::kWriteback, 1, EIO});
  Status appended = staged.append(patternBytes(5 * 1024 * 1024));
  EXPECT_FALSE(appended);
  EXPECT_EQ(appended.step(), Step::kWrite);
  EXPECT_EQ(appended.error(), EIO);
  EXPECT_FALSE(staged.publish());
  EXPECT_FALSE(exists(dir / "msg"));
}

// A big file is flushed as it grows, every 16 MiB of it past the first
// 4 MiB, from a thread of its own; a flush that fails there fails the file
// as a failed write does, and nothing is published.
TEST(StagedFile, ABigFileIsFlushedAsItGrowsAndAFailedFlushFailsIt) {
  ScopedTempDir dir;
  const std::string bytes = patternBytes(21 * 1024 * 1024);
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    StagingDirectory in(dir.path());
    const std::string name = fails ? "failed" : "flushed";
    StagedFile staged;
    ASSERT_TRUE(in.create(staged, name));
    sys::ScopedFault fault({sys::Call::kFsync, fails ? 1 : -1, EIO});
    for (size_t at = 0; at < bytes.size() && staged.status().ok(); at += 1 << 20) {
      staged.append(std::string_view(bytes).substr(at, 1 << 20));
    }
    Status flushed = staged.flushBuffer();
    EXPECT_GE(sys::callsSeen(sys::Call::kFsync), 1);
    EXPECT_EQ(flushed.ok(), !fails);
    if (fails) {
      EXPECT_EQ(staged.status().step(), Step::kWrite);
      EXPECT_EQ(staged.status().error(), EIO);
      EXPECT_FALSE(staged.publish().ok());
      EXPECT_FALSE(exists(dir / name));
    } else {
      ASSERT_TRUE(staged.publish());
      EXPECT_EQ(readFile(dir / name), bytes);
    }
  }
}

// A write that fails on the writing thread fails the file by its flush at
// the latest, whichever write it was; nothing is published.
TEST(StagedFile, AFailedWriteOfABigFileIsAFailedWrite) {
  ScopedTempDir dir;
  const std::string bytes = patternBytes(9 * 1024 * 1024);
  // The first on the thread, one in the middle, the last.
  for (long nth : {65, 70, 84}) {
    SCOPED_TRACE(nth);
    StagingDirectory in(dir.path());
    StagedFile staged;
    ASSERT_TRUE(in.create(staged, "msg"));
    sys::ScopedFault fault({sys::Call::kWrite, nth, ENOSPC});
    for (size_t at = 0; at < bytes.size() && staged.status().ok(); at += 40000) {
      staged.append(std::string_view(bytes).substr(at, 40000));
    }
    Status flushed = staged.flushBuffer();
    EXPECT_TRUE(sys::faultStruck());
    EXPECT_FALSE(flushed.ok());
    EXPECT_EQ(staged.status().step(), Step::kWrite);
    EXPECT_EQ(staged.status().error(), ENOSPC);
    EXPECT_FALSE(staged.publish().ok());
    EXPECT_FALSE(exists(dir / "msg"));
  }
}

TEST(StagedFile, RefusesToGoOnAfterAFailure) {
  ScopedTempDir dir;
  StagingDirectory at(dir.path());
  StagedFile staged;
  ASSERT_TRUE(at.create(staged, "msg"));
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
  EXPECT_TRUE(listDir(at.workPath()).empty());
}

TEST(StagedFile, AFailedCloseIsAFailedWrite) {
  ScopedTempDir dir;
  StagingDirectory at(dir.path());
  StagedFile staged;
  ASSERT_TRUE(at.create(staged, "msg"));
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
  StagingDirectory at(dir.path());
  StagedFile a, b;
  ASSERT_TRUE(at.create(a, "a"));
  ASSERT_TRUE(at.create(b, "b"));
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
  EXPECT_TRUE(syncDirectory(at.work()));
  EXPECT_EQ(syncDirectory(-1).error(), EBADF);
}

// A group's files lie in a directory or two: each file system is flushed
// once, and it is told by one file of each directory, not a look at each.
TEST(Durability, OneFlushOfEachFileSystemFoundFromEachDirectory) {
  ScopedTempDir dir;
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  StagingDirectory top(dir.path()), sub(dir / "sub");
  std::vector<StagedFile> files(5);
  std::vector<const StagedFile*> all;
  for (size_t i = 0; i < files.size(); ++i) {
    ASSERT_TRUE((i < 3 ? top : sub).create(files[i], std::to_string(i)));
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
  writeFile(dir / ".loopbak.pending-1", "a record");
  mkdir((dir / ".loopbak-dir").c_str(), 0777);
  Descriptor held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY));
  removeLeftovers(held.get());
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{".loopbak-dir", ".loopbak.pending-1", ".other", "MSG"}));
  removeLeftovers(held.get(), ".other");
  EXPECT_EQ(listDir(dir.path()),
            (std::vector<std::string>{".loopbak-dir", ".loopbak.pending-1", "MSG"}));
  removeLeftovers(-1);
}

}  // namespace
}  // namespace loopbak
