/*
 * Checks FileSet against real directories: which entries it gives, in what order and under what
 * path text, and how it tells an empty walk from a failed one. Most tests drive it through walk(),
 * which steps until next() returns false; the rest step by hand to delete files on the way or to
 * look at a single step.
 */
#include "driver/file_set.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// Every path the set gives, in its order.
std::vector<std::string> walk(FileSet& files) {
  std::vector<std::string> paths;
  while (files.next()) paths.push_back(*files.currentPath());
  return paths;
}

TEST(FileSet, OnlyOrdinaryFilesEachOnceInDirectoryOrder) {
  ScopedTempDir temp;
  std::string out = temp / "out";
  for (const char* name : {"B.MSG", "a.msg", "Read Only", "x<y%1~6"})
    writeFile(out + "/" + name, "m");
  chmod((out + "/Read Only").c_str(), 0444);
  // From here on each entry in the directory must be left out: a dot name, a subdirectory with a
  // file inside, a link to a file, a link to nothing, a fifo and a socket.
  writeFile(out + "/.hidden", "h");
  writeFile(out + "/sub/inner.msg", "i");
  writeFile(temp / "target.msg", "t");
  ASSERT_EQ(symlink("../target.msg", (out + "/link.msg").c_str()), 0);
  ASSERT_EQ(symlink("missing", (out + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((out + "/fifo").c_str(), 0666), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = out + "/sock";
  // sun_path is a short fixed array, so under a long temporary path the socket is left out instead
  // of being bound to a truncated name. The strict comparison keeps room for the closing zero.
  if (socketPath.size() < sizeof address.sun_path) {
    socketPath.copy(address.sun_path, socketPath.size());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  close(sock);

  // The order the directory itself gives, to compare with.
  std::vector<std::string> expected;
  DIR* dir = opendir(out.c_str());
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "B.MSG" || name == "a.msg" || name == "Read Only" || name == "x<y%1~6") {
      expected.push_back(out + "/" + name);
    }
  }
  closedir(dir);

  FileSet files(out + "/");
  EXPECT_FALSE(files.currentPath().has_value()) << "no current path before the first step";
  EXPECT_EQ(walk(files), expected);
  // Empty, not absent: next() sets an empty string before it looks for a file.
  EXPECT_EQ(files.currentPath(), std::string()) << "empty after the last step";
  EXPECT_TRUE(files.readStatus());
}

TEST(FileSet, DeletingVisitedFilesDisturbsNothing) {
  ScopedTempDir temp;
  std::string out = temp / "out/";
  const int kFiles = 500;
  for (int i = 0; i < kFiles; ++i) writeFile(out + "m" + std::to_string(i), "x");
  FileSet files(out);
  std::set<std::string> seen;
  int kept = 0;
  while (files.next()) {
    std::string path = *files.currentPath();
    EXPECT_TRUE(seen.insert(path).second) << "visited twice: " << path;
    // Every third file stays, as when its pass fails.
    if (seen.size() % 3 != 0) {
      unlink(path.c_str());
    } else {
      ++kept;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kFiles));
  EXPECT_EQ(testing::listDir(out).size(), static_cast<size_t>(kept));
}

TEST(FileSet, PathsKeepTheDirectoryTextAsTyped) {
  ScopedTempDir temp;
  writeFile(temp / "Spool/Out/MSG1", "x");
  writeFile(temp / "Spool/Out/back\\MSG1", "read as a path, this names MSG1");
  setenv("LOOPBAK_DRIVE_C", temp.path().c_str(), 1);
  // The typed text differs in case from Spool/Out on disk. The path must still begin with it
  // exactly, while the name keeps the spelling of the directory entry.
  FileSet dos("c:\\SPOOL\\OUT\\");
  EXPECT_EQ(walk(dos), std::vector<std::string>{"c:\\SPOOL\\OUT\\MSG1"});
  unsetenv("LOOPBAK_DRIVE_C");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir((temp / "Spool/Out").c_str()), 0);
  FileSet dot("./");
  EXPECT_EQ(walk(dot), std::vector<std::string>{"./MSG1"});
  // The working directory belongs to the whole process, so it is put back for later tests.
  ASSERT_EQ(chdir(cwd), 0);
}

// A walk over nothing is no error: next() returns false at once, and the status stays ok for
// ENOENT, for ENOTDIR and for a path that has no host form.
TEST(FileSet, MissingDirectoryOrAFileGiveNothingQuietly) {
  ScopedTempDir temp;
  writeFile(temp / "file", "x");
  for (const std::string& path : {temp / "missing/", temp / "file/", std::string("Q:\\NONE\\")}) {
    FileSet files(path);
    EXPECT_FALSE(files.next()) << path;
    EXPECT_TRUE(files.readStatus()) << path;
  }
}

TEST(FileSet, ReadFailureIsReported) {
  ScopedTempDir temp;
  writeFile(temp / "out/a", "x");
  writeFile(temp / "out/b", "x");
  {
    sys::ScopedFault fault({sys::Call::kReadDir, 0, EACCES});
    FileSet files(temp / "out/");
    // Opening fails with an error that means neither a missing directory nor a file in its place,
    // so it is reported.
    EXPECT_FALSE(files.next());
    EXPECT_EQ(files.readStatus().error(), EACCES);
  }
  {
    // The first call opens the directory; the third reads the second entry.
    sys::ScopedFault fault({sys::Call::kReadDir, 3, EIO});
    FileSet files(temp / "out/");
    std::vector<std::string> got = walk(files);
    // Only one entry is read before the fault, and it may be "." or "..", which are skipped. So
    // the walk gives one file or none.
    EXPECT_LE(got.size(), 1u);
    EXPECT_EQ(files.readStatus().error(), EIO);
  }
}

}  // namespace
}  // namespace loopbak
