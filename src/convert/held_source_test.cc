#include "convert/held_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/held_source.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::ScopedTempDir;
using testing::writeFile;

// Opens `path` for writing in another process, as a writer of the spool
// does, and writes `bytes` at its start when given.
void writeElsewhere(const std::string& path, const std::string& bytes = "") {
  const pid_t writer = fork();
  if (writer == 0) {
    const int out = ::open(path.c_str(), O_WRONLY);
    const bool wrote = bytes.empty() || ::pwrite(out, bytes.data(), bytes.size(), 0) ==
                                            static_cast<ssize_t>(bytes.size());
    ::_exit(out >= 0 && wrote && ::close(out) == 0 ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A held file is what was read until its stamp changes or a writer opens
// it, even one who writes nothing.
TEST(HeldSource, IsUnchangedUntilItsStampChangesOrAWriterOpensIt) {
  ScopedTempDir dir;
  const std::string directory = dir.path() + "/";
  for (const char* name : {"KEPT", "GROWN", "OPENED"}) writeFile(directory + name, "mail");
  HeldSource kept = testing::holdSource(directory, "KEPT");
  HeldSource grown = testing::holdSource(directory, "GROWN");
  HeldSource opened = testing::holdSource(directory, "OPENED");
  EXPECT_TRUE(kept.held());
  EXPECT_TRUE(kept.unchanged());
  writeElsewhere(directory + "GROWN", "more mail");
  writeElsewhere(directory + "OPENED");
  EXPECT_TRUE(kept.unchanged());
  EXPECT_FALSE(grown.unchanged());
  EXPECT_FALSE(opened.unchanged());
  EXPECT_FALSE(HeldSource().held());
}

// Deleted only while unchanged; once deleted, its hold is given up on the
// same call. A changed or read-only file stays, and so does its hold.
TEST(HeldSource, DeletesItselfOnlyWhileUnchanged) {
  ScopedTempDir dir;
  const std::string directory = dir.path() + "/";
  for (const char* name : {"SAME", "OPENED", "READONLY"}) writeFile(directory + name, "mail");
  HeldSource same = testing::holdSource(directory, "SAME");
  HeldSource opened = testing::holdSource(directory, "OPENED");
  chmod((directory + "READONLY").c_str(), 0444);
  HeldSource readOnly = testing::holdSource(directory, "READONLY");
  writeElsewhere(directory + "OPENED");

  Deletion deleted = same.deleteIfUnchanged();
  EXPECT_FALSE(deleted.changed);
  EXPECT_TRUE(deleted.status.ok());
  EXPECT_FALSE(exists(directory + "SAME"));
  EXPECT_FALSE(same.hold.valid()) << "the hold goes with the file";

  Deletion changed = opened.deleteIfUnchanged();
  EXPECT_TRUE(changed.changed);
  EXPECT_TRUE(exists(directory + "OPENED"));
  EXPECT_TRUE(opened.hold.valid());

  Deletion kept = readOnly.deleteIfUnchanged();
  EXPECT_FALSE(kept.changed);
  EXPECT_FALSE(kept.status.ok());
  EXPECT_TRUE(kept.readOnly);
  EXPECT_TRUE(exists(directory + "READONLY"));
  EXPECT_TRUE(readOnly.hold.valid());
}

}  // namespace
}  // namespace loopbak
