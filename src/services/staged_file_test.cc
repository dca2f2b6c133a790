#include "services/staged_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <string>
#include <string_view>

#include "platform/fault_injection.h"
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
    EXPECT_TRUE(makeDurable({staged.fd()}));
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
  EXPECT_EQ(appended.step(), "write");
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
  EXPECT_EQ(staged.status().step(), "write");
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
  EXPECT_EQ(staged.status().step(), "close");
  EXPECT_FALSE(exists(dir / "msg"));
}

TEST(Durability, FlushFailuresAreReportedOnce) {
  ScopedTempDir dir;
  StagedFile a, b;
  ASSERT_TRUE(a.create(dir / "a"));
  ASSERT_TRUE(b.create(dir / "b"));
  {
    sys::ScopedFault fault({sys::Call::kFsync, 1, EIO});
    Status flushed = makeDurable({a.fd(), b.fd()});
    EXPECT_EQ(flushed.error(), EIO);
    EXPECT_EQ(flushed.step(), "flush");
    EXPECT_EQ(sys::callsSeen(sys::Call::kFsync), 1);
  }
  EXPECT_TRUE(makeDurable({a.fd(), b.fd()}));
  EXPECT_TRUE(syncDirectory(dir.path()));
  EXPECT_EQ(syncDirectory(dir / "missing").error(), ENOENT);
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
