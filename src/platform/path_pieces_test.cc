/*
 * Table tests for splitting paths: program paths break at "/" and "\", host paths at "/" alone,
 * and the tables include empty leaves, bare names and names at the root.
 */
#include "platform/path_pieces.h"

#include <gtest/gtest.h>

#include <string>

namespace loopbak {

namespace {

TEST(PathPieces, ProgramPathsSplitAtEitherSeparator) {
  constexpr size_t kNone = std::string::npos;
  // Positions count from 0: in "C:\MAIL\OUTMSG\M1" the separators stand at 2, 7 and 14.
  struct Case {
    const char* path;
    size_t last;
    const char* leaf;
  } cases[] = {
      {"C:\\MAIL\\OUTMSG\\M1", 14, "M1"},
      {"/var/spool/outmsg/m1", 17, "m1"},
      {"C:\\MAIL/OUTMSG\\M1", 14, "M1"},
      {"C:\\MAIL\\OUTMSG/M1", 14, "M1"},
      {"C:M1", kNone, "C:M1"},  // a drive is no separator
      {"M1", kNone, "M1"},
      {"C:\\MAIL\\", 7, ""},
      {"", kNone, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lastSeparator(c.path), c.last) << c.path;
    EXPECT_EQ(leafName(c.path), c.leaf) << c.path;
  }
  for (char c : std::string("/\\")) EXPECT_TRUE(isSeparator(c));
  // The length is given because the text holds a NUL byte, which would otherwise end it before
  // "|".
  for (char c : std::string(":.\0|", 4)) EXPECT_FALSE(isSeparator(c));
}

// On the host "\" is a byte of a name like any other.
TEST(PathPieces, HostPathsSplitAtSlashOnly) {
  // Only the last slash is cut off for the parent, so "/spool//m1" gives "/spool/" with its other
  // slash kept.
  struct Case {
    const char* path;
    const char* directoryPart;
    const char* leaf;
    const char* parent;
  } cases[] = {
      {"/spool/inmsg/m1", "/spool/inmsg/", "m1", "/spool/inmsg"},
      {"/spool/in\\msg\\m1", "/spool/", "in\\msg\\m1", "/spool"},
      {"/m1", "/", "m1", "/"},
      {"m1", "", "m1", "."},
      {"inmsg/", "inmsg/", "", "inmsg"},
      {"/spool//m1", "/spool//", "m1", "/spool/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostDirectoryPart(c.path), c.directoryPart) << c.path;
    EXPECT_EQ(hostLeafName(c.path), c.leaf) << c.path;
    EXPECT_EQ(parentDirectory(c.path), c.parent) << c.path;
  }
}

}  // namespace
}  // namespace loopbak
