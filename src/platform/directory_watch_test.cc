/*
 * Drives a DirectoryWatch with real files in temporary directories. The watch is made before the
 * writes it should report, then drained through collect and take so that the names can be
 * compared; overflow is asked for separately, since it says that names were lost but not which.
 */
#include "platform/directory_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// Reads the kernel's queue first, as take hands out only names already collected. They come out in
// byte order, not order of arrival, and the watch is left empty.
std::vector<std::string> taken(DirectoryWatch& watch) {
  watch.collect();
  std::vector<std::string> names;
  for (std::string name; watch.take(&name);) names.push_back(name);
  return names;
}

TEST(DirectoryWatch, NotesFinishedAndMovedInFilesOnceEach) {
  ScopedTempDir temp;
  std::string out = temp / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  writeFile(out + "/BEFORE", "m");
  DirectoryWatch watch(out);
  ASSERT_TRUE(watch.active());
  EXPECT_TRUE(taken(watch).empty()) << "what was there before the watch is the scan's";

  writeFile(out + "/A", "m");
  writeFile(out + "/A", "again");  // two closes, one name
  writeFile(out + "/.hidden", "m");
  writeFile(temp / "elsewhere", "m");
  ASSERT_EQ(rename((temp / "elsewhere").c_str(), (out + "/MOVED").c_str()), 0);
  writeFile(out + "/.tmp", "m");
  // A rename within the directory is a move in too: the dotted name is skipped at its close, the
  // final one noted.
  ASSERT_EQ(rename((out + "/.tmp").c_str(), (out + "/RENAMED").c_str()), 0);
  ASSERT_EQ(mkdir((out + "/SUB").c_str(), 0777), 0);
  // Still being written: created, not closed.
  int growing = open((out + "/GROWING").c_str(), O_WRONLY | O_CREAT, 0666);
  ASSERT_GE(growing, 0);
  EXPECT_EQ(taken(watch), (std::vector<std::string>{"A", "MOVED", "RENAMED"}));
  // Nothing was written to it; closing a descriptor opened for writing is enough.
  close(growing);
  EXPECT_EQ(taken(watch), std::vector<std::string>{"GROWING"});
  EXPECT_FALSE(watch.takeOverflow());
}

TEST(DirectoryWatch, APassForgetsWhatItWillSee) {
  ScopedTempDir temp;
  std::string out = temp / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  DirectoryWatch watch(out);
  writeFile(out + "/A", "m");
  writeFile(out + "/B", "m");
  // Collecting comes first because `passing` erases only noted names; an event still queued would
  // bring A back.
  watch.collect();
  watch.passing("A");
  // Written again after its pass: noted again.
  writeFile(out + "/A", "later");
  EXPECT_EQ(taken(watch), (std::vector<std::string>{"A", "B"}));
  watch.collect();
  watch.passing("A");
  EXPECT_TRUE(taken(watch).empty());
}

TEST(DirectoryWatch, MoreNamesThanItHoldsIsAnOverflow) {
  ScopedTempDir temp;
  std::string out = temp / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0777), 0);
  DirectoryWatch watch(out);
  for (size_t n = 0; n <= DirectoryWatch::kLimit; ++n) {
    writeFile(out + "/M" + std::to_string(n), "m");
    // Drains the queue now and then so that the 4097th name meets kLimit, rather than the kernel's
    // queue running over.
    if (n % 512 == 0) watch.collect();
  }
  EXPECT_EQ(taken(watch).size(), DirectoryWatch::kLimit);
  EXPECT_TRUE(watch.takeOverflow());
  EXPECT_FALSE(watch.takeOverflow()) << "told once";
}

TEST(DirectoryWatch, WithoutTheDirectoryItNotesNothing) {
  ScopedTempDir temp;
  writeFile(temp / "file", "m");
  // The plain file exists but is refused by IN_ONLYDIR.
  for (const std::string& path : {temp / "missing", temp / "file"}) {
    DirectoryWatch watch(path);
    EXPECT_FALSE(watch.active()) << path;
    EXPECT_TRUE(taken(watch).empty());
    EXPECT_FALSE(watch.takeOverflow());
  }
}

}  // namespace
}  // namespace loopbak
