/*
 * Checks the trailing separator helpers on plain strings, then checkDirectories on a real
 * directory tree. The fixture makes the tree the current directory and maps drive C to it, so one
 * directory can be reached by a relative, a linked or a DOS name. The tests on it pass words in,
 * then compare the exit code, the final texts in RunState or the rows and colours of the console
 * grid.
 */
#include "driver/directory_checks.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "services/text.h"
#include "support/scoped_temp_dir.h"
#include "support/screen_rows.h"

namespace loopbak {
namespace {

using testing::rowText;
using testing::ScopedTempDir;

// One call takes one separator at most: of two after "dir" the first stays, and "C:\" keeps its
// own because a colon stands right before it.
TEST(TrailingSeparator, StripTakesOneUnlessAfterAColon) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"dir\\", "dir"}, {"dir/", "dir"},    {"dir\\\\", "dir\\"}, {"C:\\", "C:\\"},
               {"C:/", "C:/"},   {"C:\\\\", "C:\\"}, {"\\", ""},           {"/", ""},
               {"", ""},         {"dir", "dir"},     {"C:", "C:"},         {"a\\b\\", "a\\b"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    stripTrailingSeparator(text);
    EXPECT_EQ(text, c.out) << '"' << c.in << '"';
  }
}

// A letter and a colon at the start call for a backslash, even in "a:b/c"; in "ab:c" the colon
// comes too late, so a slash is added.
TEST(TrailingSeparator, AppendUsesTheSeparatorOfThePathsForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "/"},
               {"dir", "dir/"},
               {".", "./"},
               {"C:", "C:\\"},
               {"c:\\MAIL", "c:\\MAIL\\"},
               {"C:\\", "C:\\"},
               {"dir\\", "dir\\"},
               {"x/", "x/"},
               {"a:b/c", "a:b/c\\"},
               {"ab:c", "ab:c/"}};
  for (const Case& c : cases) {
    std::string text = c.in;
    appendTrailingSeparator(text);
    EXPECT_EQ(text, c.out) << '"' << c.in << '"';
  }
}

// A spool tree in a temporary directory, the current directory of the test,
// with drive C standing for it.
class DirectoryChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"out", "in", "in/parcel", "100%x", "MAIL~1"}) {
      ASSERT_EQ(mkdir((temp_ / dir).c_str(), 0777), 0);
    }
    testing::writeFile(temp_ / "file", "x");
    ASSERT_EQ(symlink("out", (temp_ / "link").c_str()), 0);
    inside_.emplace(temp_.path());
    setenv("LOOPBAK_DRIVE_C", temp_.path().c_str(), 1);
    // Cleared in both cases, so that X is an unmapped drive whatever the environment holds.
    unsetenv("LOOPBAK_DRIVE_X");
    unsetenv("LOOPBAK_DRIVE_x");
  }
  void TearDown() override {
    unsetenv("LOOPBAK_DRIVE_C");
    inside_.reset();
  }

  ScopedTempDir temp_;
  // Declared after temp_, so it is destroyed before the directory it stands in.
  std::optional<testing::ScopedCurrentDirectory> inside_;
};

// The last failure sets the code. With "nope" twice, 2 and 3 are set first, then the equal texts
// give 4; "nope" and "gone" stay at 3, since missing paths with different texts do not count as
// one directory. For "in/parcel/.." the parcel test looks at in/parcel/../parcel, which is OUTMSG
// again. The other way round, an INMSG that is OUTMSG's parcel passes.
TEST_F(DirectoryChecks, ExitCodesAndFinalForms) {
  struct Case {
    const char* outmsg;
    const char* inmsg;
    int code;
    const char* finalOut;
    const char* finalIn;
  } cases[] = {
      {"out", "in", 0, "out/", "in/"},
      {"out/", "in\\", 0, "out/", "in/"},
      {"nope", "in", 2, "nope/", "in/"},
      {"out", "nope", 3, "out/", "nope/"},
      {"nope", "nope", 4, "nope/", "nope/"},  // all three fail: the last wins
      {"nope", "gone", 3, "nope/", "gone/"},
      {"out", "out/", 4, "out/", "out/"},
      {"out", "./out", 4, "out/", "./out/"},       // one directory, two names
      {"link", "out", 4, "link/", "out/"},         // through a symbolic link
      {"C:\\OUT", "out", 4, "C:\\OUT\\", "out/"},  // drive and host names
      {"C:\\OUT", "c:\\out\\", 4, "C:\\OUT\\", "c:\\out\\"},
      {"c:\\out\\", "C:\\IN", 0, "c:\\out\\", "C:\\IN\\"},
      {"C:", "in", 0, "C:\\", "in/"},
      {"C:\\", "out", 0, "C:\\", "out/"},
      {"X:\\OUT", "in", 2, "X:\\OUT\\", "in/"},  // a drive without its variable
      {"X:", "in", 2, "X:\\", "in/"},
      {"/", "nope", 3, "/", "nope/"},  // tested as the current directory
      {"\\", "in", 0, "/", "in/"},
      {".", "in", 0, "./", "in/"},
      {"out//", "in", 2, "out/", "in/"},            // one separator goes, the other stays
      {"C:\\\\", "in", 0, "C:\\", "in/"},           // a root with two keeps counting as root
      {"file", "in", 0, "file/", "in/"},            // a file passes the existence test
      {"100%x", "MAIL~1", 0, "100%x/", "MAIL~1/"},  // parameters are data, never expanded
      {"in/parcel", "in", 4, "in/parcel/", "in/"},  // OUTMSG is INMSG's parcel
      {"C:\\IN\\PARCEL", "in", 4, "C:\\IN\\PARCEL\\", "in/"},
      {"in/parcel", "in/parcel/..", 4, "in/parcel/", "in/parcel/../"},
      {"in", "in/parcel", 0, "in/", "in/parcel/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outmsg) + " " + c.inmsg);
    Console console(80, 25, DisplayKind::kColour);
    ProgressScreen screen(console);
    // Fresh for each case: checkDirectories writes exitCode only on a failure, so a code left over
    // would count again.
    RunState state;
    EXPECT_EQ(checkDirectories(state, {"loopbak", c.outmsg, c.inmsg, "gw"}, screen), c.code);
    EXPECT_EQ(state.exitCode, c.code);
    EXPECT_EQ(state.outmsg, c.finalOut);
    EXPECT_EQ(state.inmsg, c.finalIn);
  }
}

TEST_F(DirectoryChecks, GatewayNameInCapitals) {
  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  RunState state;
  checkDirectories(state, {"loopbak", "out", "in", "gate-1.bbs \xE4%1"}, screen);
  // Only ASCII letters change; the byte E4 and the signs stay as they came.
  EXPECT_EQ(state.gtwnme, "GATE-1.BBS \xE4%1");
}

TEST_F(DirectoryChecks, FailingLinesShowThePathsAsTyped) {
  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  RunState state;
  // Both words are the same missing path, so all three tests fail and each shows its row.
  EXPECT_EQ(checkDirectories(state, {"loopbak", "<red>n%1~65/", "<red>n%1~65/", "gw"}, screen), 4);
  std::string out = "Your OUTMSG directory <red>n%1~65 does not exist.";
  std::string in = "Your INMSG  directory <red>n%1~65 does not exist.";
  EXPECT_EQ(rowText(console.grid(), 7), " " + out + std::string(79 - out.size(), ' '));
  EXPECT_EQ(rowText(console.grid(), 9), " " + in + std::string(79 - in.size(), ' '));
  EXPECT_EQ(rowText(console.grid(), 11).substr(0, 19), " OUTMSG is = INMSG!");
  for (int row : {7, 9, 11}) {
    // Columns 2 to 19 cover the text just matched in row 11; the mask keeps the foreground colour.
    for (int column = 2; column < 20; ++column) {
      EXPECT_EQ(console.grid().at(column, row).colour & 0x0F, 12) << column << "," << row;
    }
  }
  // The path starts at column 24, so column 30 is its percent sign.
  EXPECT_EQ(console.grid().at(30, 7).colour & 0x0F, 12) << "the path is red as well";
  // Row 5 is where "passed" would stand.
  EXPECT_EQ(rowText(console.grid(), 5).find_first_not_of(' '), std::string::npos);
}

TEST_F(DirectoryChecks, PassedInGreenAtColumnFifteen) {
  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  RunState state;
  EXPECT_EQ(checkDirectories(state, {"loopbak", "out", "in", "gw"}, screen), 0);
  // 14 blanks, 6 letters and 60 blanks make the 80 columns.
  EXPECT_EQ(rowText(console.grid(), 5), std::string(14, ' ') + "passed" + std::string(60, ' '));
  EXPECT_EQ(console.grid().at(15, 5).colour & 0x0F, 2);
  for (int row : {7, 9, 11}) {
    EXPECT_EQ(rowText(console.grid(), row), std::string(80, ' ')) << row;
  }
}

}  // namespace
}  // namespace loopbak
