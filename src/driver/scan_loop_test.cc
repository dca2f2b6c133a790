#include "driver/scan_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert/diagnostics.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
using testing::writeFile;

// What the scan's conversion showed: the files it started, in order. A test
// may have a writer finish mail while a file is in work.
class SeenFiles : public ConversionProgress {
 public:
  void countChanged(long long) override {}
  void fileStarted(std::string_view path) override {
    started.emplace_back(path);
    if (whileInWork) whileInWork(path);
  }
  void linesRead(long long) override {}
  void passEnded() override {}

  std::vector<std::string> started;
  std::function<void(std::string_view)> whileInWork;
};

// A scan over a test's spool with a conversion of its own.
struct ScanSpool : testing::Spool {
  ScanOutcome scan(const std::function<int()>& stop = nullptr, std::string_view leaveReason = {},
                   bool watch = true) {
    Conversion conversion(directories, "GW", seen, diagnostics);
    ScanOutcome outcome = scanLoop(outmsg, conversion, stop, leaveReason, watch);
    conversion.finish();
    processed = conversion.processed();
    return outcome;
  }

  loopbak::Spool directories = loopbak::Spool::forRun(outmsg, inmsg);
  SeenFiles seen;
  Diagnostics diagnostics;
  long long processed = 0;
};

// Ordinary files only, each once: no dot file, no directory, and a name
// with a "\" is left with the reason, since a DOS program would read it as
// a separator.
TEST(ScanLoop, PassesEachOrdinaryFileOnce) {
  ScanSpool spool;
  writeFile(spool.outmsg + "A", "a\r\n");
  writeFile(spool.outmsg + "B", "b\r\n");
  writeFile(spool.outmsg + ".hidden", "h\r\n");
  writeFile(spool.outmsg + "BACK\\SLASH", "s\r\n");
  ASSERT_EQ(mkdir((spool.outmsg + "DIR").c_str(), 0777), 0);
  const ScanOutcome outcome = spool.scan();
  EXPECT_EQ(outcome.stopSignal, 0);
  EXPECT_TRUE(outcome.directoryRead.ok());
  EXPECT_EQ(spool.processed, 2);
  EXPECT_EQ(spool.seen.started.size(), 2u);
  EXPECT_TRUE(exists(spool.inmsg + "A"));
  EXPECT_TRUE(exists(spool.inmsg + "B"));
  EXPECT_EQ(listDir(spool.outmsg), (std::vector<std::string>{".hidden", "BACK\\SLASH", "DIR"}));
  EXPECT_EQ(spool.diagnostics.lines(),
            (std::vector<std::string>{spool.outmsg + "BACK\\SLASH: not converted: a \"\\\" in "
                                                     "the name would read as a separator"}));
}

// With a reason to leave them (INMSG is no directory), every file is named
// and none is converted.
TEST(ScanLoop, LeavesEveryFileWithTheReasonGiven) {
  ScanSpool spool;
  writeFile(spool.outmsg + "A", "a\r\n");
  spool.scan(nullptr, "INMSG is not a directory");
  EXPECT_EQ(spool.processed, 0);
  EXPECT_TRUE(spool.seen.started.empty());
  EXPECT_TRUE(exists(spool.outmsg + "A"));
  ASSERT_FALSE(spool.diagnostics.lines().empty());
  EXPECT_EQ(spool.diagnostics.lines()[0],
            spool.outmsg + "A: not converted: INMSG is not a directory");
}

// A stop is asked for before every file: one that came ends the scan there.
TEST(ScanLoop, AStopEndsTheScanBeforeTheNextFile) {
  ScanSpool spool;
  writeFile(spool.outmsg + "A", "a\r\n");
  writeFile(spool.outmsg + "B", "b\r\n");
  int asked = 0;
  const ScanOutcome outcome = spool.scan([&asked] { return ++asked > 1 ? 15 : 0; });
  EXPECT_EQ(outcome.stopSignal, 15);
  EXPECT_EQ(spool.processed, 1);
  EXPECT_EQ(listDir(spool.outmsg).size(), 1u);
}

// A directory that cannot be read says so in the outcome.
TEST(ScanLoop, ADirectoryThatCannotBeReadIsSaid) {
  ScanSpool spool;
  writeFile(spool.outmsg + "A", "a\r\n");
  ScanOutcome outcome;
  {
    sys::ScopedFault unreadable({sys::Call::kReadDir, 0, EIO});
    outcome = spool.scan();
  }
  EXPECT_EQ(outcome.directoryRead.step(), Step::kReadDirectory);
  EXPECT_EQ(outcome.directoryRead.error(), EIO);
  EXPECT_EQ(spool.processed, 0);
}

// Mail a writer finishes while the run is at work is this run's too, once;
// without the watch (OUTMSG held no mail when the run began) it waits for
// the next run, unless the one pass of the directory came upon it.
TEST(ScanLoop, MailFinishedDuringTheRunIsTakenOnce) {
  for (bool watch : {true, false}) {
    SCOPED_TRACE(watch ? "watched" : "not watched");
    ScanSpool spool;
    writeFile(spool.outmsg + "A", "a\r\n");
    spool.seen.whileInWork = [&spool](std::string_view path) {
      // Moved in after the directory was opened: the pass may or may not
      // come upon it.
      if (path != spool.outmsg + "A") return;
      writeFile(spool.outmsg + ".tmp", "late\r\n");
      EXPECT_EQ(rename((spool.outmsg + ".tmp").c_str(), (spool.outmsg + "LATE").c_str()), 0);
    };
    spool.scan(nullptr, {}, watch);
    const long long lateTaken = exists(spool.inmsg + "LATE") ? 1 : 0;
    if (watch) {
      EXPECT_EQ(lateTaken, 1);
    }
    EXPECT_EQ(spool.processed, 1 + lateTaken);
    EXPECT_EQ(exists(spool.outmsg + "LATE"), lateTaken == 0);
    int lateStarts = 0;
    for (const std::string& started : spool.seen.started)
      lateStarts += started == spool.outmsg + "LATE";
    EXPECT_EQ(lateStarts, lateTaken) << "passed once";
  }
}

// The watch is read in the rounds after the scan, never for each message:
// as many calls on it for twenty messages as for one.
TEST(ScanLoop, TheWatchIsReadPerRoundNotPerMessage) {
  std::vector<long> watchCalls;
  for (int messages : {1, 20}) {
    ScanSpool spool;
    for (int i = 0; i < messages; ++i) writeFile(spool.outmsg + "M" + std::to_string(i), "m\r\n");
    sys::ScopedFault trace({sys::Call::kAny, -1, 0});
    spool.scan();
    EXPECT_EQ(spool.processed, messages);
    watchCalls.push_back(sys::callsSeen(sys::Call::kWatch));
  }
  EXPECT_GT(watchCalls[0], 0);
  EXPECT_EQ(watchCalls[1], watchCalls[0]);
}

// Anyone who may write OUTMSG can overflow the kernel's queue of the watch;
// the look at the whole directory that follows passes each file as one a
// writer finished: a message this run delivered and that stays (read-only)
// is not delivered again, and one it left is said once.
TEST(ScanLoop, AnOverflowOfTheWatchPassesNoMessageTwice) {
  ScanSpool spool;
  writeFile(spool.outmsg + "RO", "read-only\r\n");
  ASSERT_EQ(chmod((spool.outmsg + "RO").c_str(), 0444), 0);
  writeFile(spool.outmsg + "A", "a\r\n");
  writeFile(spool.outmsg + "B\\S", "s\r\n");
  sys::ScopedFault trace({sys::Call::kAny, -1, 0});
  int overflows = 0;
  spool.seen.whileInWork = [&overflows](std::string_view) {
    if (overflows++ == 0) sys::queueWatchOverflow();
  };
  spool.scan();
  EXPECT_GE(sys::callsSeen(sys::Call::kReadDir), 2) << "the directory looked at again";
  for (const char* name : {"RO", "A"}) {
    int starts = 0;
    for (const std::string& started : spool.seen.started) starts += started == spool.outmsg + name;
    EXPECT_EQ(starts, 1) << name;
  }
  EXPECT_EQ(spool.processed, 2);
  EXPECT_EQ(spool.diagnostics.kept(), 2);
  const std::string outmsg = spool.outmsg.substr(0, spool.outmsg.size() - 1);
  std::vector<std::string> lines = spool.diagnostics.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       spool.outmsg + "B\\S: not converted: a \"\\\" in the name would read "
                                      "as a separator",
                       spool.outmsg + "RO: delivered, not deleted: the file is read-only",
                       outmsg + ": 1 read-only message was delivered and stays in OUTMSG: every "
                                "run delivers it again until it is made writable (chmod u+w) or "
                                "removed"}));
}

}  // namespace
}  // namespace loopbak
