/*
 * Runs directory lookups against real temporary directories, changed both by this process and by
 * shell commands, and checks which names come back. Scoped faults count the directory reads or
 * stat calls, which shows whether an answer came from the kept listing or from the disk. The index
 * behind the lookups is one object for the whole process, so the tests stay apart by working in
 * temporary directories of their own. A first lookup often serves only to build the listing, so
 * that later changes have to reach it as inotify events.
 */
#include "platform/directory_index.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/ascii_case.h"
#include "platform/host_path.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

// Changes the directory the way another program would, from another process.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

TEST(DirectoryIndex, MatchesNamesWithoutCaseOnly) {
  ScopedTempDir temp;
  writeFile(temp / "Report.Txt", "x");
  writeFile(temp / "\xC4rger", "x");
  struct Case {
    const char* name;
    const char* found;
  } cases[] = {{"REPORT.TXT", "Report.Txt"}, {"report.txt", "Report.Txt"},
               {"Report.Txt", "Report.Txt"}, {"REPORT.TX", ""},
               {"\xC4RGER", "\xC4rger"},     {"\xE4RGER", ""}};
  // Only ASCII letters fold: the byte C4 matches itself while "rger" changes case around it, but
  // E4 is a different byte and finds nothing.
  for (const Case& c : cases) EXPECT_EQ(entryIgnoringCase(temp.path(), c.name), c.found) << c.name;
  // The stat of the directory fails here, which yields an empty name rather than an error.
  EXPECT_EQ(entryIgnoringCase(temp / "missing", "X"), "");
}

// The first entry in directory order that matches `name` without case.
std::string firstInDirectory(const std::string& directory, const std::string& name) {
  DIR* dir = opendir(directory.c_str());
  std::string found;
  while (struct dirent* entry = readdir(dir)) {
    if (found.empty() && equalIgnoringCase(entry->d_name, name)) found = entry->d_name;
  }
  closedir(dir);
  return found;
}

TEST(DirectoryIndex, AmongSeveralVariantsTheFirstInTheDirectoryWins) {
  ScopedTempDir temp;
  writeFile(temp / "keep", "x");
  // Builds the listing while no variant exists, so the four names below are counted from their
  // create events.
  EXPECT_EQ(entryIgnoringCase(temp.path(), "A.TXT"), "");
  for (const char* name : {"a.txt", "A.txt", "a.TXT", "A.tXt"}) writeFile(temp / name, "x");
  // Directory order belongs to the file system, so the expected name comes from a separate read
  // instead of being written down here.
  EXPECT_EQ(entryIgnoringCase(temp.path(), "A.TXT"), firstInDirectory(temp.path(), "A.TXT"));
  for (const char* name : {"a.txt", "A.txt", "a.TXT"}) {
    ASSERT_EQ(unlink((temp / name).c_str()), 0);
    // The count falls from 4 to 3, 2 and 1. While it is above 1 each lookup scans the directory;
    // at 1 the scan also remembers the surviving name.
    EXPECT_EQ(entryIgnoringCase(temp.path(), "A.TXT"), firstInDirectory(temp.path(), "A.TXT"))
        << "after deleting " << name;
  }
  // Answered from the name remembered in the last round, after an lstat confirms that it is still
  // there.
  EXPECT_EQ(entryIgnoringCase(temp.path(), "A.TXT"), "A.tXt");
}

TEST(DirectoryIndex, ReadsADirectoryOncePerRunForNewNames) {
  ScopedTempDir temp;
  ASSERT_EQ(mkdir((temp / "inmsg").c_str(), 0777), 0);
  for (int i = 0; i < 50; ++i) writeFile(temp / ("inmsg/m" + std::to_string(i)), "x");
  setenv("LOOPBAK_DRIVE_C", temp.path().c_str(), 1);
  // This first lookup builds the listing of inmsg; NEW0 itself is never created, which is why the
  // loop below starts at 1.
  EXPECT_EQ(hostPath("C:\\INMSG\\NEW0"), temp / "inmsg/NEW0");
  // A name that does exist in another case is read from the directory once.
  EXPECT_EQ(hostPath("C:\\INMSG\\M7"), temp / "inmsg/m7");
  // Position -1 makes no call fail, so the scope merely counts the reads made from here on.
  sys::ScopedFault trace({sys::Call::kReadDir, -1, 0});
  for (int i = 1; i < 50; ++i) {
    std::string name = std::string("NEW").append(std::to_string(i));
    EXPECT_EQ(hostPath("C:\\INMSG\\" + name), temp / ("inmsg/" + name));
    // The create event raises the count of this one hash; the next new name still counts zero and
    // needs no read.
    writeFile(temp / ("inmsg/" + name), "x");
  }
  EXPECT_EQ(hostPath("C:\\INMSG\\M7"), temp / "inmsg/m7");
  EXPECT_EQ(sys::callsSeen(sys::Call::kReadDir), 0) << "the listing is kept, not read again";
  // The environment is shared by the whole process, so the drive mapping must not outlast this
  // test.
  unsetenv("LOOPBAK_DRIVE_C");
}

TEST(DirectoryIndex, SeesNamesOtherProgramsCreateAndDelete) {
  ScopedTempDir temp;
  writeFile(temp / "keep", "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW.TXT"), "");
  shell("touch '" + temp / "new.txt" + "'");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW.TXT"), "new.txt");
  shell("rm '" + temp / "new.txt" + "'");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW.TXT"), "");
  // A rename inside the directory arrives as two events: the moved-from one lowers the count of
  // "keep", the moved-to one raises that of "New.Txt".
  shell("mv '" + temp / "keep" + "' '" + temp / "New.Txt" + "'");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW.TXT"), "New.Txt");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "KEEP"), "");
  // The names this process creates and deletes count the same.
  writeFile(temp / "own", "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "OWN"), "own");
  ASSERT_EQ(unlink((temp / "own").c_str()), 0);
  EXPECT_EQ(entryIgnoringCase(temp.path(), "OWN"), "");
}

TEST(DirectoryIndex, ADirectoryReplacedUnderItsNameIsReadAgain) {
  ScopedTempDir temp;
  std::string dir = temp / "spool";
  ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
  writeFile(dir + "/old", "x");
  EXPECT_EQ(entryIgnoringCase(dir, "OLD"), "old");
  // The new directory may be given the inode number of the old one, so the device and inode key
  // alone cannot tell them apart. The event for the deleted directory has to drop the old listing.
  shell("rm -r '" + dir + "' && mkdir '" + dir + "' && touch '" + dir + "/fresh'");
  EXPECT_EQ(entryIgnoringCase(dir, "OLD"), "");
  EXPECT_EQ(entryIgnoringCase(dir, "FRESH"), "fresh");
  // This time the old directory lives on under another name and keeps its inode, so the path now
  // leads to a different key.
  shell("mv '" + dir + "' '" + temp / "moved" + "' && mkdir '" + dir + "' && touch '" + dir +
        "/other'");
  EXPECT_EQ(entryIgnoringCase(dir, "FRESH"), "");
  EXPECT_EQ(entryIgnoringCase(dir, "OTHER"), "other");
}

TEST(DirectoryIndex, AnUnreadableDirectoryNamesNothingAndIsNotKept) {
  ScopedTempDir temp;
  writeFile(temp / "name", "x");
  {
    // A read that ends with errno set is incomplete: its hashes are thrown away and its watch
    // removed, since a listing missing some names would deny files that exist.
    sys::ScopedFault fault({sys::Call::kReadDir, 0, EIO});
    EXPECT_EQ(entryIgnoringCase(temp.path(), "NAME"), "");
  }
  // Had the broken read been kept as an empty listing, this lookup would count zero and return
  // nothing.
  EXPECT_EQ(entryIgnoringCase(temp.path(), "NAME"), "name");
}

TEST(DirectoryIndex, CountsEveryNameThroughManyChanges) {
  ScopedTempDir temp;
  writeFile(temp / "keep", "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "N0"), "");
  // Enough changes to be merged into the listing several times over.
  constexpr int kNames = 3000;
  // No lookup runs during these three loops, so 3000 creates, 1500 deletes and 1500 renames of two
  // events each, 7500 in all, wait in the queue and are replayed by the first lookup after them.
  for (int i = 0; i < kNames; ++i)
    writeFile(temp / std::string("n").append(std::to_string(i)), "x");
  for (int i = 0; i < kNames; i += 2)
    ASSERT_EQ(unlink((temp / std::string("n").append(std::to_string(i))).c_str()), 0);
  for (int i = 1; i < kNames; i += 2) {
    std::string name = std::string("n").append(std::to_string(i));
    ASSERT_EQ(rename((temp / name).c_str(), (temp / (name + "x")).c_str()), 0);
  }
  sys::ScopedFault trace({sys::Call::kReadDir, -1, 0});
  // Even names were deleted and odd ones gained an "x", so no plain "n" name is left; the "m"
  // names never existed. A count left too high would betray itself by reading the directory.
  for (int i = 0; i < kNames; ++i) {
    ASSERT_EQ(entryIgnoringCase(temp.path(), std::string("N").append(std::to_string(i))), "") << i;
    ASSERT_EQ(entryIgnoringCase(temp.path(), std::string("M").append(std::to_string(i))), "") << i;
  }
  EXPECT_EQ(sys::callsSeen(sys::Call::kReadDir), 0) << "a gone name still counted";
  // The opposite error, a count that ran too low, would make these surviving names vanish.
  for (int i : {1, 999, 2999}) {
    std::string name = std::string("n").append(std::to_string(i)) + "x";
    EXPECT_EQ(entryIgnoringCase(temp.path(), std::string("N").append(std::to_string(i)) + "X"),
              name);
  }
}

TEST(DirectoryIndex, NamesDeletedWhileTheDirectoryIsReadLeaveTheirVariants) {
  struct Case {
    const char* what;
    bool readFirst;  // the listing exists: the deletion meets the read of a lookup
  } cases[] = {{"while the listing is read", false}, {"while a lookup reads it", true}};
  for (const Case& c : cases) {
    ScopedTempDir temp;
    writeFile(temp / "a.txt", "x");
    writeFile(temp / "A.TXT", "x");
    if (c.readFirst) {
      EXPECT_EQ(entryIgnoringCase(temp.path(), "a.TxT"), firstInDirectory(temp.path(), "A.TXT"));
    }
    {
      // Another program deletes one variant just before the directory is read.
      std::string gone = temp / "a.txt";
      // The unlink queues a delete event although the read may already have missed a.txt. If the
      // read counted only A.TXT, applying that event too would take the count from 1 to 0, so the
      // replay leaves it out.
      sys::ScopedFault fault({sys::Call::kReadDir, 1, 0}, [&] { unlink(gone.c_str()); });
      EXPECT_EQ(entryIgnoringCase(temp.path(), "a.TxT"), "A.TXT") << c.what;
      // Without this check the case could pass although the deletion never met the read.
      EXPECT_TRUE(sys::faultStruck()) << c.what;
    }
    // A count wrongly lowered to 0 would show only now, because the lookup above took its answer
    // from the scan itself.
    EXPECT_EQ(entryIgnoringCase(temp.path(), "a.TxT"), "A.TXT") << c.what;
  }
}

TEST(DirectoryIndex, AListingThatMissedChangesIsReadAgain) {
  ScopedTempDir temp;
  writeFile(temp / "keep", "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "LATE"), "");
  // More changes than the kernel queues for us: some are lost.
  long queued = 16384;
  if (FILE* limit = std::fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (std::fscanf(limit, "%ld", &queued) != 1) queued = 16384;
    std::fclose(limit);
  }
  // Overflowing a very long queue would mean creating more than 100000 files.
  if (queued > 100000) GTEST_SKIP() << "the event queue holds " << queued;
  shell("cd '" + temp.path() + "' && seq " + std::to_string(queued + 10) + " | xargs touch");
  // Created after the queue filled up, so its own event is lost; only the overflow event, which
  // drops the listings, lets the next lookup find it.
  writeFile(temp / "late", "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "LATE"), "late");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "KEEP"), "keep");
}

// The exact name wins over any variant; a name of a form that nothing in the
// directory has is answered from the listing, without a lookup of its own.
TEST(DirectoryIndex, NameIgnoringCasePrefersTheExactNameAndLooksUpNoNewOne) {
  ScopedTempDir temp;
  for (const char* name : {"msg", "Msg", "MSG", "keep"}) writeFile(temp / name, "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "KEEP"), "keep");
  struct Case {
    const char* name;
    std::string wanted;
  } cases[] = {{"MSG", "MSG"},   {"Msg", "Msg"},
               {"msg", "msg"},   {"mSg", firstInDirectory(temp.path(), "MSG")},
               {"KEEP", "keep"}, {"New", "New"}};
  // "mSg" does not exist, so the first of the three variants answers; "New" matches nothing and
  // comes back as written.
  for (const Case& c : cases) EXPECT_EQ(nameIgnoringCase(temp.path(), c.name), c.wanted) << c.name;
  sys::ScopedFault trace({sys::Call::kStat, -1, 0});
  EXPECT_EQ(nameIgnoringCase(temp.path(), "NEW"), "NEW");
  // A count of zero returns before the exact name is checked on disk.
  EXPECT_EQ(sys::callsSeen(sys::Call::kStat), 1) << "only the directory's own";
}

// A form a run took is refused again in any case, left out of the listings
// (its lookups read the directory and still find what others made of it),
// and counted again once the run lets its names go.
TEST(DirectoryIndex, TakenFormsAreFoundByReadingAndCountedAgainWhenLetGo) {
  ScopedTempDir temp;
  writeFile(temp / "keep", "x");
  writeFile(temp / "Old.Msg", "x");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW"), "");
  {
    TakenNames taken;
    // Taking a form also sets its count to zero in the existing listings, so from here on
    // "Old.Msg" can only be found by a scan.
    EXPECT_TRUE(taken.take("old.msg"));
    EXPECT_TRUE(taken.take("Mine"));
    EXPECT_FALSE(taken.take("OLD.MSG"));
    EXPECT_FALSE(taken.take("mine"));
    EXPECT_FALSE(taken.take("Mine"));
    // Another program makes names of a taken form and of one not taken.
    writeFile(temp / "MINE", "x");
    writeFile(temp / "other", "x");
    // This lookup scans once and remembers "other", which lets the repeat below answer without a
    // read.
    EXPECT_EQ(entryIgnoringCase(temp.path(), "OTHER"), "other");
    sys::ScopedFault trace({sys::Call::kReadDir, -1, 0});
    EXPECT_EQ(entryIgnoringCase(temp.path(), "OTHER"), "other");
    EXPECT_EQ(entryIgnoringCase(temp.path(), "NONE"), "");
    EXPECT_EQ(sys::callsSeen(sys::Call::kReadDir), 0) << "a form not taken is counted";
    EXPECT_EQ(entryIgnoringCase(temp.path(), "old.MSG"), "Old.Msg");
    EXPECT_EQ(entryIgnoringCase(temp.path(), "mine"), "MINE");
    EXPECT_GT(sys::callsSeen(sys::Call::kReadDir), 0) << "a taken form is read";
    ASSERT_EQ(unlink((temp / "Old.Msg").c_str()), 0);
    EXPECT_EQ(entryIgnoringCase(temp.path(), "OLD.MSG"), "");
  }
  writeFile(temp / "old.msg", "x");
  // The end of the block destroyed the TakenNames and dropped the listings, which had skipped the
  // event for MINE; the fresh read counts it.
  EXPECT_EQ(entryIgnoringCase(temp.path(), "mine"), "MINE") << "made while its form was taken";
  TakenNames next;
  EXPECT_TRUE(next.take("MINE")) << "a run's names go with it";
  EXPECT_EQ(entryIgnoringCase(temp.path(), "OLD.MSG"), "old.msg");
  EXPECT_EQ(entryIgnoringCase(temp.path(), "Other"), "other");
}

TEST(DirectoryIndex, OnNetworkFileSystemsReadsTheDirectoryOnEachLookup) {
  struct Case {
    const char* what;
    long type;
    bool kept;
  } cases[] = {
      {"NFS", 0x6969, false},      {"SMB", 0x517B, false},      {"CIFS", 0xFF534D42, false},
      {"SMB2", 0xFE534D42, false}, {"FUSE", 0x65735546, false}, {"ext4", 0xEF53, true},
      {"tmpfs", 0x01021994, true}, {"btrfs", 0x9123683E, true}, {"XFS", 0x58465342, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchSeesEveryChange(c.type), c.kept) << c.what;
    ScopedTempDir temp;
    writeFile(temp / "Name", "x");
    // Overrides what the system reports and drops the listings, so the next lookup decides anew
    // whether to keep one.
    assumeFileSystemType(c.type);
    EXPECT_EQ(entryIgnoringCase(temp.path(), "NAME"), "Name") << c.what;
    {
      sys::ScopedFault trace({sys::Call::kReadDir, -1, 0});
      EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW"), "") << c.what;
      EXPECT_EQ(entryIgnoringCase(temp.path(), "NAME"), "Name") << c.what;
      // For a kept type, NEW counts zero and NAME was remembered by the lookup before the trace;
      // otherwise both lookups scan.
      EXPECT_EQ(sys::callsSeen(sys::Call::kReadDir) > 0, !c.kept) << c.what;
    }
    writeFile(temp / "new", "x");
    EXPECT_EQ(entryIgnoringCase(temp.path(), "NEW"), "new") << c.what;
    // The assumed type is process-wide and would otherwise govern the tests that follow.
    assumeFileSystemType(std::nullopt);
  }
}

}  // namespace
}  // namespace loopbak
