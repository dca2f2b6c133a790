/*
 * Checks DOS and host paths against real directories, environment variables and the process's
 * current directory. The helpers change state that the whole process shares, so each undoes its
 * change on leaving scope, and tests clear the variables they need unset. Expected paths are built
 * from the temporary directory, so a result shows both the drive's mapping and the spelling found
 * on disk. The last test also injects a failure in place of the real call.
 */
#include "platform/host_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string>

#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// Sets an environment variable for one test and takes it away after.
class ScopedEnv {
 public:
  // Keeps the pointer, not a copy, so `name` must outlive the object. A value the variable had
  // before is overwritten and not brought back.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// Runs a test from inside another directory and goes back after.
class ScopedCwd {
 public:
  // Declared after the temporary directory, it is destroyed first, so the process has left before
  // that directory's own destructor runs. If getcwd fails, `previous_` stays empty and the
  // destructor's chdir reports a failure.
  explicit ScopedCwd(const std::string& path) {
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) != nullptr) previous_ = buffer;
    EXPECT_EQ(chdir(path.c_str()), 0);
  }
  ~ScopedCwd() { EXPECT_EQ(chdir(previous_.c_str()), 0); }

 private:
  std::string previous_;
};

TEST(HostPath, DosFormAndItsSeparator) {
  // A digit or a bare colon is no drive, and the letter must come first, so "/C:" stays a host
  // path.
  struct Case {
    const char* path;
    bool dos;
  } cases[] = {{"C:\\MAIL", true}, {"c:", true},   {"z:x", true}, {"1:\\x", false},    {":", false},
               {"C", false},       {"/C:", false}, {"", false},   {"mail\\out", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isDosForm(c.path), c.dos) << c.path;
    EXPECT_EQ(separatorFor(c.path), c.dos ? '\\' : '/') << c.path;
  }
}

TEST(HostPath, DriveNeedsItsVariableAndAnExistingDirectory) {
  ScopedTempDir temp;
  writeFile(temp / "plain", "x");
  unsetenv("LOOPBAK_DRIVE_Q");
  unsetenv("LOOPBAK_DRIVE_q");
  EXPECT_FALSE(driveDirectory('Q'));
  EXPECT_FALSE(driveValid("Q:"));
  {
    ScopedEnv drive("LOOPBAK_DRIVE_Q", temp.path());
    EXPECT_EQ(driveDirectory('Q'), temp.path());
    EXPECT_EQ(driveDirectory('q'), temp.path()) << "either case names one drive";
    EXPECT_TRUE(driveValid("q:"));
  }
  {
    // The capital variable went with the block above, so this value is found only through the
    // fallback to the small letter.
    ScopedEnv lower("LOOPBAK_DRIVE_q", temp.path());
    EXPECT_EQ(driveDirectory('Q'), temp.path());
  }
  {
    ScopedEnv missing("LOOPBAK_DRIVE_Q", temp / "gone");
    EXPECT_FALSE(driveDirectory('Q'));
    EXPECT_FALSE(hostPath("Q:\\x"));
    EXPECT_FALSE(pathExists("Q:\\"));
  }
  {
    // Existing is not enough: the value must name a directory.
    ScopedEnv file("LOOPBAK_DRIVE_Q", temp / "plain");
    EXPECT_FALSE(driveDirectory('Q'));
  }
}

// The sysop learns which variable maps the drive, and what it holds.
TEST(HostPath, DriveProblemNamesTheVariable) {
  ScopedTempDir temp;
  writeFile(temp / "plain", "x");
  unsetenv("LOOPBAK_DRIVE_Q");
  unsetenv("LOOPBAK_DRIVE_q");
  struct Case {
    const char* variable;  // set to `value` for the case; null for none
    std::string value;
    const char* path;
    std::string problem;
  } cases[] = {
      {nullptr, "", "q:\\BBS\\REPORT.TXT", "drive Q: is not mapped (LOOPBAK_DRIVE_Q is not set)"},
      {"LOOPBAK_DRIVE_Q", "", "Q:", "drive Q: is not mapped (LOOPBAK_DRIVE_Q is not set)"},
      {"LOOPBAK_DRIVE_Q", temp / "gone", "Q:\\X",
       "drive Q: is not mapped (LOOPBAK_DRIVE_Q=" + (temp / "gone") + " is not a directory)"},
      {"LOOPBAK_DRIVE_q", temp / "plain", "Q:\\X",
       "drive Q: is not mapped (LOOPBAK_DRIVE_q=" + (temp / "plain") + " is not a directory)"},
      {"LOOPBAK_DRIVE_Q", temp.path(), "Q:\\GONE\\X", ""},  // mapped: the name is what is missing
      {nullptr, "", "/srv/q:/x", ""},                       // a host path has no drive
      {nullptr, "", "Q", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Built anew for each row, so one row's variable is gone before the next row runs.
    std::optional<ScopedEnv> set;
    if (c.variable != nullptr) set.emplace(c.variable, c.value);
    EXPECT_EQ(driveProblem(c.path), c.problem);
  }
}

TEST(HostPath, NamesUnderADriveMatchWithoutCase) {
  ScopedTempDir temp;
  ASSERT_EQ(mkdir((temp / "Mail").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((temp / "Mail/OutMsg").c_str(), 0777), 0);
  // This name and the next can both exist only where the file system tells case apart.
  writeFile(temp / "Mail/OutMsg/Report.Txt", "x");
  writeFile(temp / "Mail/OutMsg/report.txt", "y");
  ScopedEnv drive("LOOPBAK_DRIVE_C", temp.path());
  EXPECT_EQ(hostPath("C:\\MAIL\\OUTMSG\\"), temp / "Mail/OutMsg/");
  EXPECT_EQ(hostPath("c:/mail/outmsg"), temp / "Mail/OutMsg");
  EXPECT_EQ(hostPath("C:\\MAIL\\OUTMSG\\report.txt"), temp / "Mail/OutMsg/report.txt")
      << "an exact name wins over one that differs in case";
  EXPECT_EQ(hostPath("C:\\MAIL\\NEW.TXT"), temp / "Mail/NEW.TXT") << "new names stay as written";
  EXPECT_EQ(hostPath("C:MAIL"), temp / "Mail");
  EXPECT_EQ(hostPath("C:"), temp.path());
  EXPECT_EQ(hostPath("C:\\"), temp.path() + "/");
  EXPECT_EQ(hostPath("mail\\OUT"), "mail\\OUT") << "host paths are used as given";
}

TEST(HostPath, DotDotStopsAtTheRootOfTheDrive) {
  ScopedTempDir temp;
  ASSERT_EQ(mkdir((temp / "Mail").c_str(), 0777), 0);
  ScopedEnv drive("LOOPBAK_DRIVE_C", temp.path());
  // Both ".." steps find no name to drop, so "etc" and "passwd" land under the drive; neither
  // exists there, so they stay as written.
  EXPECT_EQ(hostPath("C:\\..\\..\\etc\\passwd"), temp / "etc/passwd");
  EXPECT_EQ(hostPath("C:\\MAIL\\..\\MAIL\\.\\X"), temp / "Mail/X");
  EXPECT_EQ(hostPath("C:\\MAIL\\.."), temp.path());
}

TEST(HostPath, ExistenceOfEntriesAndDrives) {
  ScopedTempDir temp;
  ASSERT_EQ(mkdir((temp / "dir").c_str(), 0777), 0);
  writeFile(temp / "file", "x");
  writeFile(temp / "dir/.hidden", "x");
  // The link's target does not exist, so this entry passes only because pathExists looks at the
  // link itself.
  ASSERT_EQ(symlink("nowhere", (temp / "dangling").c_str()), 0);
  ScopedEnv drive("LOOPBAK_DRIVE_D", temp.path());
  // One directory serves as both the current location and drive D:, so the same entries are tried
  // in either form.
  ScopedCwd cwd(temp.path());
  // Wildcard characters are taken literally, so "d*" does not find "dir".
  struct Case {
    const char* path;
    bool exists;
  } cases[] = {
      {"dir", true},
      {"./dir", true},
      {"file", true},
      {"dir/.hidden", true},
      {"dangling", true},
      {"missing", false},
      {"dir/", false},
      {"dir\\", false},
      {"file/x", false},
      {"", true},
      {"/", true},
      {"\\", true},
      {".", true},
      {"d*", false},
      {"?ir", false},
      {"D:", true},
      {"d:\\", true},
      {"D:/", true},
      {"D:.", true},
      {"D:\\DIR", true},
      {"D:\\DIR\\", false},
      {"D:FILE", true},
      {"D:\\Dir\\.HIDDEN", true},
      {"D:\\nothing", false},
      {"E:", false},
      {"E:\\", false},
  };
  unsetenv("LOOPBAK_DRIVE_E");
  unsetenv("LOOPBAK_DRIVE_e");
  for (const Case& c : cases) EXPECT_EQ(pathExists(c.path), c.exists) << '"' << c.path << '"';
}

TEST(HostPath, RemovedCurrentDirectoryIsNoValidLocation) {
  ScopedTempDir temp;
  std::string gone = temp / "gone";
  ASSERT_EQ(mkdir(gone.c_str(), 0777), 0);
  ScopedCwd cwd(gone);
  EXPECT_TRUE(pathExists("."));
  // The location was valid just before, so the refusals below come from the removal alone; the
  // process still stands in the removed directory.
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  EXPECT_FALSE(driveValid(""));
  EXPECT_FALSE(pathExists(""));
  EXPECT_FALSE(pathExists("."));
}

// A path recorded for a later run holds in any directory that run starts in;
// where the current directory cannot be had, nothing is made up.
TEST(AbsoluteHostPath, PutsARelativePathAfterTheCurrentDirectory) {
  ScopedTempDir dir;
  testing::ScopedCurrentDirectory inside(dir.path());
  char here[PATH_MAX];
  // getcwd gives the path with links resolved, which may differ from the text of dir.path(), so
  // the expectations use it.
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  const std::string current = std::string(here) + "/";
  EXPECT_EQ(absoluteHostPath("/already/absolute/"), "/already/absolute/");
  EXPECT_EQ(absoluteHostPath("out/"), current + "out/");
  EXPECT_EQ(absoluteHostPath(""), current);
  // Stays in force to the end of the test, so the absolute path below succeeds without needing the
  // call.
  sys::ScopedFault failing({sys::Call::kCurrentDirectory, 0, ENOENT});
  EXPECT_EQ(absoluteHostPath("out/"), std::nullopt);
  EXPECT_EQ(absoluteHostPath("/absolute/"), "/absolute/") << "needs no current directory";
}

}  // namespace
}  // namespace loopbak
