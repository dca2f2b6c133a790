/*
 * Drives complete runs in-process against a temporary spool and checks what they leave behind:
 * exit code, standard error, log lines, screen and directories. The fixture makes out and in,
 * enters their parent and hands the runner a fake display, which writes what it is told into a log
 * that the fixture owns. Tests reach a chosen moment through injected faults, a stop function,
 * held locks, or a hook called while the screen changes. The hook has to be set before the run
 * starts, because the run helper clears the rest of the display log but keeps the hook. Error text
 * and log lines pile up from run to run, so tests that compare them after a further run clear them
 * first.
 */
#include "driver/run.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "console/progress_screen.h"
#include "console/transcript.h"
#include "convert/deletion_record.h"
#include "convert/diagnostics.h"
#include "convert/spool.h"
#include "convert/work_directory.h"
#include "services/content_hash.h"
#include "services/file_ops.h"
#include "support/fault_injection.h"
#include "support/in_process_run.h"
#include "support/other_process_lock.h"
#include "support/run_lock.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/screen_rows.h"

namespace loopbak {
namespace {

using testing::lines;
using testing::rowText;
using testing::ScopedTempDir;

// What the run did to its display; outlives the renderer, which the run owns.
struct DisplayLog {
  // These count calls, not states: one save with one restore shows that the screen was given back
  // exactly once, and made staying 0 shows that no display was built.
  int made = 0, saves = 0, restores = 0, flushes = 0, bells = 0, finishes = 0;
  bool cursorVisible = true;
  // flushed is overwritten at each flush and so holds the latest one; final is the grid handed
  // over at the end of the display.
  Grid flushed, final;
  // Called from inside the run at each screen change, so a test can alter the spool or raise a
  // stop at a point it recognises from the grid.
  std::function<void(const Grid&)> onChange;
};

// Draws nothing: it claims a fixed 80 by 25 colour screen and notes what the run asks of it. Its
// state lives in the DisplayLog, because the run destroys the renderer before the test can look.
class FakeRenderer : public Renderer {
 public:
  FakeRenderer(DisplayLog& log, bool waits) : log_(log), waits_(waits) { ++log_.made; }
  DisplayKind kind() const override { return DisplayKind::kColour; }
  int columns() const override { return 80; }
  int rows() const override { return 25; }
  Position startCursor() const override { return {1, 1}; }
  void saveScreen() override { ++log_.saves; }
  void restoreScreen() override { ++log_.restores; }
  void setCursorVisible(bool visible) override { log_.cursorVisible = visible; }
  void changed(const Grid& grid, Position) override {
    // Most tests set no hook, and calling an empty std::function would throw.
    if (log_.onChange) log_.onChange(grid);
  }
  void flush(const Grid& grid, Position) override {
    log_.flushed = grid;
    ++log_.flushes;
  }
  void bell() override { ++log_.bells; }
  // The run asks this before it waits. With false it skips its pauses, so the fake timer stays
  // where it was.
  bool waits() const override { return waits_; }
  void finish(const Grid& grid) override {
    log_.final = grid;
    ++log_.finishes;
  }

 private:
  // A reference, so the log must outlive the renderer; the fixture's member does.
  DisplayLog& log_;
  bool waits_;
};

// Runs in-process in a spool tree that is the current directory.
class RunTest : public ::testing::Test {
 protected:
  // Makes both directories before entering their parent, so tests can name them as plain out and
  // in, and the expected messages hold short paths.
  void SetUp() override {
    ASSERT_EQ(mkdir((temp_ / "out").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((temp_ / "in").c_str(), 0777), 0);
    inside_.emplace(temp_.path());
  }
  // Ends the stay in the temporary directory while temp_ still exists.
  void TearDown() override { inside_.reset(); }

  // Gives the run a fresh display log and a factory for the fake renderer, then returns its exit
  // code. The factory is not called when the parameter count is wrong, which leaves made at 0.
  int run(const std::vector<std::string>& args, bool waits = false) {
    // The hook is moved out and put back, because assigning a new DisplayLog would drop what the
    // test had set.
    auto onChange = std::move(log_.onChange);
    log_ = DisplayLog();
    log_.onChange = std::move(onChange);
    runner_.makeRenderer = [this, waits] { return std::make_unique<FakeRenderer>(log_, waits); };
    return runner_.run(args);
  }

  // Declared first and therefore destroyed last, after the members that work inside the directory.
  ScopedTempDir temp_;
  std::optional<testing::ScopedCurrentDirectory> inside_;
  testing::InProcessRun runner_;
  DisplayLog log_;
};

TEST_F(RunTest, WrongCountGivesUsageWithoutMakingADisplay) {
  // Counts 0, 1, 2 and 4 lie on both sides of the three that are needed.
  for (const auto& args :
       {std::vector<std::string>{}, {"out"}, {"out", "in"}, {"out", "in", "gw", "x"}}) {
    runner_.out.str("");
    runner_.err.str("");
    runner_.logged.clear();
    EXPECT_EQ(run(args), 1);
    EXPECT_EQ(testing::lines(runner_.out.str()).size(), 18u);
    EXPECT_EQ(log_.made, 0);
    // Standard output is what cron throws away; the reason must reach the sysop.
    std::string failure =
        "3 parameters needed (OUTMSG INMSG GTWNME), " + std::to_string(args.size()) + " given";
    EXPECT_EQ(runner_.err.str(), "loopbak: " + failure + "\n");
    // A single line: this path returns before a Run exists, so no summary is logged.
    ASSERT_EQ(runner_.logged.size(), 1u);
    EXPECT_EQ(runner_.logged[0].first, LogLevel::kError);
    EXPECT_EQ(runner_.logged[0].second, failure);
  }
}

TEST_F(RunTest, FailedCheckSaysWhyOnStandardErrorAndInTheLog) {
  // The case with in/parcel needs the directory to exist; otherwise it would fail as missing
  // instead of as INMSG's own parcel directory.
  ASSERT_EQ(mkdir((temp_ / "in/parcel").c_str(), 0777), 0);
  // A drive mapped in the tester's environment would change the last case, so both spellings of
  // each letter are cleared.
  for (const char* name :
       {"LOOPBAK_DRIVE_C", "LOOPBAK_DRIVE_c", "LOOPBAK_DRIVE_D", "LOOPBAK_DRIVE_d"})
    unsetenv(name);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> failures;
  };
  // When several checks fail, each is said but one code is left: with both directories missing the
  // result is 3, not 2. The escape character in a name must come out as visible text, so that it
  // cannot act on the reader's terminal.
  const Case cases[] = {
      {{"/srv/nowhere/outmsg", "in", "gw"},
       2,
       {"OUTMSG directory /srv/nowhere/outmsg does not exist"}},
      {{"out", "no\x1b[2Jpe/", "gw"}, 3, {"INMSG directory no\\x1b[2Jpe does not exist"}},
      {{"nope", "gone", "gw"},
       3,
       {"OUTMSG directory nope does not exist", "INMSG directory gone does not exist"}},
      {{"in", "in/", "gw"}, 4, {"OUTMSG directory in is the INMSG directory in"}},
      {{"./in/", "in", "gw"}, 4, {"OUTMSG directory ./in is the INMSG directory in"}},
      {{"in/parcel/", "in", "gw"},
       4,
       {"OUTMSG directory in/parcel is the parcel directory of INMSG directory in"}},
      {{"C:\\MAIL\\OUTMSG", "D:\\MAIL\\INMSG\\", "gw"},
       3,
       {"OUTMSG directory C:\\MAIL\\OUTMSG does not exist: drive C: is not mapped "
        "(LOOPBAK_DRIVE_C is not set)",
        "INMSG directory D:\\MAIL\\INMSG does not exist: drive D: is not mapped "
        "(LOOPBAK_DRIVE_D is not set)"}},
  };
  for (const Case& c : cases) {
    runner_.err.str("");
    runner_.logged.clear();
    EXPECT_EQ(run(c.args), c.code) << c.args[0];
    std::string said;
    for (const std::string& failure : c.failures) said += "loopbak: " + failure + "\n";
    EXPECT_EQ(runner_.err.str(), said);
    // One summary, then a line for each failure in the order of the checks.
    ASSERT_EQ(runner_.logged.size(), 1 + c.failures.size()) << c.args[0];
    // A failed check is an error, for journalctl -p err.
    EXPECT_EQ(runner_.logged[0].first, LogLevel::kError);
    // The summary names OUTMSG as the run took it in, with its separator.
    std::string outmsg = c.args[0];
    // Mirrors how the run completes the path: "nope" becomes "nope/", while "C:\MAIL\OUTMSG" has a
    // colon at index 1 and gets a backslash. A path that already ends with either separator stays
    // as it is. Reading index 1 needs two characters, which the cases all have.
    if (outmsg.back() != '/' && outmsg.back() != '\\') outmsg += outmsg[1] == ':' ? '\\' : '/';
    EXPECT_EQ(runner_.logged[0].second,
              "run ended: 0 delivered, 0 delivered and kept for a retry, "
              "0 not delivered, exit status " +
                  std::to_string(c.code) + ", OUTMSG " + outmsg);
    for (size_t i = 0; i < c.failures.size(); ++i) {
      EXPECT_EQ(runner_.logged[1 + i].first, LogLevel::kError);
      EXPECT_EQ(runner_.logged[1 + i].second, c.failures[i]);
    }
  }
}

// A run is idle when it exits with 0, processed and kept no message and has no diagnostic; endRun
// then logs not even the summary.
TEST_F(RunTest, RunWithNothingToDoLogsNothing) {
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  // The streamed text is evaluated only when the expectation fails, which is when logged has a
  // first element.
  EXPECT_TRUE(runner_.logged.empty()) << runner_.logged[0].second;
  EXPECT_EQ(runner_.err.str(), "");
}

TEST_F(RunTest, FailedCheckWaitsOneHundredTicksOnlyWhenWatched) {
  EXPECT_EQ(run({"nope", "in", "gw"}, /*waits=*/true), 2);
  // The fake timer starts at 1000, so a wait of 100 ticks ends at 1100.
  EXPECT_EQ(runner_.ticks.now, 1100u);
  // The timer keeps its value between runs and is set back before the second one.
  runner_.ticks.now = 1000;
  EXPECT_EQ(run({"out", "nope", "gw"}, /*waits=*/false), 3);
  EXPECT_EQ(runner_.ticks.now, 1000u);
  EXPECT_EQ(runner_.out.str(), "") << "standard output carries only the usage text";
}

TEST_F(RunTest, FailedCheckScreenAndBell) {
  // The same missing directory is given twice, once with a separator. Both absences and the
  // equality are reported, and the last decides the code: 4 rather than 2 or 3.
  EXPECT_EQ(run({"nope/", "nope", "gw"}, /*waits=*/true), 4);
  EXPECT_EQ(log_.bells, 1);
  EXPECT_EQ(
      lines(transcript(log_.flushed)),
      (std::vector<std::string>{
          std::string(kTitleLine), "Path check...", "Your OUTMSG directory nope does not exist.",
          "Your INMSG  directory nope does not exist.", "OUTMSG is = INMSG!"}));
  EXPECT_EQ(log_.saves, 1);
  EXPECT_EQ(log_.restores, 1);
  EXPECT_EQ(log_.finishes, 1);
  EXPECT_TRUE(log_.cursorVisible);
}

TEST_F(RunTest, NormalEndWaitsFiftyTicks) {
  // A dot file is not mail, so the run stays idle; it must also survive, since leftovers are
  // cleared from INMSG and its parcel directory, not from OUTMSG.
  testing::writeFile(temp_ / "out/.loopbak-x", "a dot file of OUTMSG is no message");
  EXPECT_EQ(run({"out", "in", "gw"}, /*waits=*/true), 0);
  // 1000 at the start plus the closing wait of 50.
  EXPECT_EQ(runner_.ticks.now, 1050u);
  EXPECT_TRUE(testing::exists(temp_ / "out/.loopbak-x"));
  EXPECT_EQ(runner_.err.str(), "");
  EXPECT_EQ(runner_.out.str(), "");
}

TEST_F(RunTest, LeftoversOfAKilledRunGoFromInmsgAndParcel) {
  testing::writeFile(temp_ / "in/.loopbak-old", "x");
  testing::writeFile(temp_ / "in/PARCEL/.loopbak-old", "x");
  // Shows that the clearing goes by the name: a dot file without the .loopbak- beginning is left
  // alone.
  testing::writeFile(temp_ / "in/.keep", "x");
  // Maps drive C to the temporary directory, so "C:\OUT" and "c:\in" must find out and in whatever
  // the case of the drive letter or the name.
  setenv("LOOPBAK_DRIVE_C", temp_.path().c_str(), 1);
  EXPECT_EQ(run({"C:\\OUT", "c:\\in", "gw"}), 0);
  // The environment belongs to the whole process and would otherwise reach later tests.
  unsetenv("LOOPBAK_DRIVE_C");
  EXPECT_FALSE(testing::exists(temp_ / "in/.loopbak-old"));
  EXPECT_FALSE(testing::exists(temp_ / "in/PARCEL/.loopbak-old")) << "parcel matched without case";
  EXPECT_TRUE(testing::exists(temp_ / "in/.keep"));
}

TEST_F(RunTest, WorkingScreenLayout) {
  EXPECT_EQ(run({"out", "in", "gw"}, /*waits=*/true), 0);
  const Grid& screen = log_.flushed;  // drawn before the closing wait
  EXPECT_EQ(screen.at(1, 1).ch, 0xDA);
  EXPECT_EQ(screen.at(80, 3).ch, 0xD9);
  EXPECT_EQ(screen.at(1, 2).ch, 0xB3);
  // Grid columns count from 1 and string offsets from 0, so offset 9 is column 10.
  EXPECT_EQ(rowText(screen, 2).substr(9, 60), kTitleLine);
  EXPECT_EQ(rowText(screen, 5).substr(0, 20), "Path check... passed");
  EXPECT_EQ(rowText(screen, 7).substr(0, 20), "0 file(s) processed ");
  // 20 characters of text and 60 blanks fill the 80 columns, which proves that no part of an
  // earlier, longer path is left on the row.
  EXPECT_EQ(rowText(screen, 9), "All files processed." + std::string(60, ' '));
  for (int column = 1; column <= 80; ++column) {
    EXPECT_EQ(screen.at(column, 4).colour, 0x1E) << "yellow on blue at " << column;
  }
  EXPECT_EQ(lines(transcript(log_.final)),
            (std::vector<std::string>{std::string(kTitleLine), "Path check... passed",
                                      "0 file(s) processed", "All files processed."}));
  EXPECT_EQ(log_.restores, 1);
  EXPECT_TRUE(log_.cursorVisible);
}

TEST_F(RunTest, StopWhileWaitingForTheLocksEndsWithTheSignal) {
  testing::writeFile(temp_ / "out/M1", "x\r\n");
  // Another run holds INMSG: a description of its own conflicts within this process too.
  testing::RunLock held(temp_ / "in");
  ASSERT_TRUE(held.held());
  int asked = 0;
  // Answers 0 twice and 15 from the third question on, so the run gets past its start and is
  // stopped while the held lock keeps it waiting.
  runner_.stop = [&] { return ++asked >= 3 ? 15 : 0; };
  EXPECT_EQ(run({"out", "in", "gw"}, /*waits=*/true), 128 + 15);
  held.release();
  // A run that fails to get its locks goes straight to endRun, past the pause.
  EXPECT_EQ(runner_.ticks.now, 1000u) << "no closing wait";
  EXPECT_EQ(lines(transcript(log_.final)),
            (std::vector<std::string>{std::string(kTitleLine), "Path check... passed"}))
      << "stopped before the conversion began";
  EXPECT_EQ(testing::listDir(temp_ / "out"), std::vector<std::string>{"M1"});
  EXPECT_TRUE(testing::listDir(temp_ / "in").empty());
}

TEST_F(RunTest, StopDuringTheClosingWaitCutsItShort) {
  // Ties the signal to the timer: it appears at tick 1010, inside the closing wait that would end
  // at 1050. The conversion is over by then, yet takeStop still turns the exit code into 130.
  runner_.stop = [this] { return runner_.ticks.now >= 1010 ? 2 : 0; };
  EXPECT_EQ(run({"out", "in", "gw"}, /*waits=*/true), 128 + 2);
  EXPECT_EQ(runner_.ticks.now, 1010u);
}

TEST_F(RunTest, StopDuringTheFailedCheckWaitCutsItShort) {
  runner_.stop = [this] { return runner_.ticks.now >= 1020 ? 1 : 0; };
  // The stop outranks the failed check: 129 replaces the 2 that the missing OUTMSG had set.
  EXPECT_EQ(run({"nope", "in", "gw"}, /*waits=*/true), 128 + 1);
  EXPECT_EQ(runner_.ticks.now, 1020u);
}

// Every directory unreadable: INMSG's records of pending deletions cannot be
// listed either, so nothing is converted, and both are said.
TEST_F(RunTest, UnreadableOutmsgIsReportedAndTheRunStillEndsNormally) {
  // The second value of a fault picks the call that fails: 0 means every call of that kind, 1 the
  // first, and -1 none.
  sys::ScopedFault fault({sys::Call::kReadDir, 0, EACCES});
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  // Recovery runs before the scan, so the two lines about INMSG come ahead of the one about
  // OUTMSG.
  EXPECT_EQ(runner_.err.str(),
            "loopbak: in/: read the records of pending deletions: Permission denied (kept; "
            "nothing is converted until it can be read, so that no message it names is "
            "delivered twice)\n"
            "loopbak: in/.loopbak/: read the records of pending deletions: Permission denied "
            "(kept; nothing is converted until it can be read, so that no message it names is "
            "delivered twice)\n"
            "loopbak: out/: reading the directory: Permission denied\n");
}

// An outbound message as the BBS writes it.
std::string message(int n);

TEST_F(RunTest, InmsgWhoseEntriesCannotBeFlushedTakesNothing) {
  // Needed to reach the flush at all: a run that finds no mail in OUTMSG does not flush INMSG.
  testing::writeFile(temp_ / "out/M1", "x\r\n");
  {
    // The first flush of the run is INMSG's, before any message is touched.
    sys::ScopedFault fault({sys::Call::kFsync, 1, EACCES});
    // The failed flush is reported as a diagnostic and leaves the exit code at 0.
    EXPECT_EQ(run({"out", "in", "gw"}), 0);
  }
  EXPECT_EQ(runner_.err.str(), "loopbak: in/: flush: Permission denied (nothing converted)\n");
  EXPECT_TRUE(testing::exists(temp_ / "out/M1"));
  EXPECT_TRUE(testing::listDir(temp_ / "in").empty());
}

// Has no attachment, so a normal run can deliver it and remove it from OUTMSG; n only makes the
// addressee differ.
std::string message(int n) { return "MCB-Type: 1\r\nTo: @U" + std::to_string(n) + "\r\nbody\r\n"; }

// A run that cannot have its work directory or its lock converts nothing and
// says why at err: the sysop must mend it. It ends as a run that waited too
// long for the lock ends.
TEST_F(RunTest, ARunWithoutItsLockConvertsNothingAndSaysWhy) {
  struct Case {
    const char* what;
    // May be empty, as in the read-only case, where the fault alone makes the trouble.
    std::function<void()> prepare;
    sys::Fault fault;
    std::string line;
  };
  const std::string outWork = temp_ / ("out/" + std::string(kWorkDirectoryName));
  const Case cases[] = {
      {"another's link at the work directory",
       [&] { ASSERT_EQ(symlink(".", outWork.c_str()), 0); },
       {sys::Call::kAny, -1, 0},
       "out/.loopbak: work directory: a symbolic link stands there (nothing converted)"},
      {"a directory that others may write",
       [&] {
         ASSERT_EQ(mkdir(outWork.c_str(), 0700), 0);
         // The mode given to mkdir is cut by the umask, 0777 becoming 0755 under 022, so the open
         // mode has to be set separately.
         ASSERT_EQ(chmod(outWork.c_str(), 0777), 0);
       },
       {sys::Call::kAny, -1, 0},
       "out/.loopbak: work directory: writable by others (mode 0777) (nothing converted)"},
      {"a read-only OUTMSG",
       nullptr,
       {sys::Call::kMakeDirectory, 1, EROFS},
       "out/.loopbak: work directory: cannot be made: Read-only file system (nothing converted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left. remove_all deletes a symbolic link itself and does not
    // follow it, which matters here because the link points to OUTMSG.
    std::filesystem::remove_all(outWork);
    runner_.err.str("");
    runner_.logged.clear();
    if (c.prepare) c.prepare();
    testing::writeFile(temp_ / "out/M1", message(1));
    {
      // The fault ends with this block, so the checks below use the file system undisturbed.
      sys::ScopedFault fault(c.fault);
      EXPECT_EQ(run({"out", "in", "gw"}), 0);
    }
    EXPECT_EQ(runner_.err.str(), "loopbak: " + c.line + "\n");
    ASSERT_EQ(runner_.logged.size(), 2u);
    // An error although the exit code is 0: the line was recorded as a run failure, and that
    // outranks the level derived from the code.
    EXPECT_EQ(runner_.logged[1].first, LogLevel::kError);
    EXPECT_EQ(runner_.logged[1].second, c.line);
    // "All files processed." is absent because a run without its locks never reaches the normal
    // finish.
    EXPECT_EQ(lines(transcript(log_.final)),
              (std::vector<std::string>{std::string(kTitleLine), "Path check... passed",
                                        "0 file(s) processed"}));
    EXPECT_EQ(testing::listDir(temp_ / "out"), (std::vector<std::string>{"M1"}));
    EXPECT_TRUE(testing::listDir(temp_ / "in").empty());
  }
}

TEST_F(RunTest, EveryRunLogsItsSummaryOnce) {
  for (int n = 1; n <= 3; ++n)
    testing::writeFile(temp_ / ("out/M" + std::to_string(n)), message(n));
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  ASSERT_EQ(runner_.logged.size(), 1u);
  EXPECT_EQ(runner_.logged[0].first, LogLevel::kInfo);
  EXPECT_EQ(runner_.logged[0].second,
            "run ended: 3 delivered, 0 delivered and kept for a retry, 0 not delivered, "
            "exit status 0, OUTMSG out/");
  EXPECT_EQ(testing::listDir(temp_ / "out"), std::vector<std::string>{});
  EXPECT_EQ(testing::listDir(temp_ / "in"), (std::vector<std::string>{"M1", "M2", "M3"}));
  EXPECT_EQ(rowText(log_.final, 7).substr(0, 20), "3 file(s) processed ");

  runner_.logged.clear();
  EXPECT_EQ(run({"out", "nope", "gw"}), 3);
  // The summary and the reason. A failed run is logged even though it processed nothing.
  ASSERT_EQ(runner_.logged.size(), 2u);
  EXPECT_EQ(runner_.logged[0].first, LogLevel::kError);
  EXPECT_EQ(runner_.logged[0].second,
            "run ended: 0 delivered, 0 delivered and kept for a retry, 0 not delivered, "
            "exit status 3, OUTMSG out/");
}

TEST_F(RunTest, KeptMessagesAreReportedOnStandardErrorAndInTheLog) {
  // An attachment that is not there keeps its message in OUTMSG.
  testing::writeFile(temp_ / "out/M1",
                     "To: @U1\r\nAttachment-name: " + (temp_ / "gone.txt") + "\r\nbody\r\n");
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  std::vector<std::string> said = testing::lines(runner_.err.str());
  // The message's line, then once what every later run does with it.
  ASSERT_EQ(said.size(), 2u) << runner_.err.str();
  // Only the beginning is compared; the rest of the line is free to change.
  EXPECT_EQ(said[0].rfind("loopbak: out/M1: ", 0), 0u) << said[0];
  EXPECT_EQ(said[1].rfind("loopbak: out: 1 message was delivered with a notice", 0), 0u) << said[1];
  ASSERT_EQ(runner_.logged.size(), 3u);
  // One message was processed, and the same one was both delivered and kept, so the sums are 1 - 1
  // = 0 delivered, 1 kept for a retry and 1 - 1 = 0 not delivered.
  EXPECT_EQ(runner_.logged[0].second,
            "run ended: 0 delivered, 1 delivered and kept for a retry, 0 not delivered, "
            "exit status 0, OUTMSG out/");
  EXPECT_EQ("loopbak: " + runner_.logged[1].second, said[0]);
  // With exit code 0, a line that is neither a run failure nor mere information is logged as a
  // warning.
  EXPECT_EQ(runner_.logged[1].first, LogLevel::kWarning);
  EXPECT_EQ("loopbak: " + runner_.logged[2].second, said[1]);
  EXPECT_TRUE(testing::exists(temp_ / "out/M1"));
}

// What a run that did not end had delivered is removed from OUTMSG first,
// and said on standard error and in the log at info. A record that cannot
// be read may name any message: it stays, is said at err, and nothing is
// converted, each message left with that reason.
TEST_F(RunTest, TheRecoverySaysWhatItDidAndARecordItCannotReadStopsTheRun) {
  // Builds the state of a run that ended between delivery and deletion: the original still in
  // OUTMSG, the delivered file in INMSG, and a record that names the original.
  testing::writeFile(temp_ / "out/M1", message(1));
  testing::writeFile(temp_ / "in/M1", "NDN: Y\r\ndelivered\r\n");
  const std::string out = temp_ / "out/";
  {
    struct stat info {};
    ASSERT_EQ(lstat((out + "M1").c_str(), &info), 0);
    // The record describes the file as it is now, by stamp, length and hash, so it has to be taken
    // after M1 is written.
    RecordedFile delivered{out, "M1", stampOf(info)};
    int fd = open((out + "M1").c_str(), O_RDONLY);
    delivered.length = static_cast<uint64_t>(info.st_size);
    delivered.hash = fastHashOfFile(fd, info.st_size).value_or(0);
    close(fd);
    ASSERT_TRUE(
        writeRecord(Spool::forRun("out", "in"), std::string(kRecordPrefix) + "1", {delivered})
            .ok());
  }
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  EXPECT_EQ(runner_.err.str(),
            "loopbak: out: 1 message delivered by a run that did not end was removed from "
            "OUTMSG\n");
  ASSERT_EQ(runner_.logged.size(), 2u);
  EXPECT_EQ(runner_.logged[1].first, LogLevel::kInfo);
  EXPECT_EQ("loopbak: " + runner_.logged[1].second + "\n", runner_.err.str());
  EXPECT_TRUE(testing::listDir(temp_ / "out").empty()) << "not delivered again";
  // Unchanged content shows that the recovery removed the original without converting it a second
  // time.
  EXPECT_EQ(testing::readFile(temp_ / "in/M1"), "NDN: Y\r\ndelivered\r\n");

  // Which open is the record's, counted in a run of a spool alike; then
  // that open fails as a failing disk fails it.
  const std::string record = temp_ / ("in/" + std::string(kRecordPrefix) + "2");
  // Sets up the same spool before the counting run and the failing run, so that both make their
  // opens in the same order. Any M2 that the counting run delivered is taken away again.
  auto arrange = [&] {
    testing::writeFile(temp_ / "out/M2", message(2));
    std::remove((temp_ / "in/M2").c_str());
    testing::writeFile(record, "a record that is torn");
    ASSERT_EQ(chmod(record.c_str(), 0600), 0);
  };
  arrange();
  long nth = 0;
  {
    // Strikes no call; it is there for the trace of calls that the loop below reads.
    sys::ScopedFault trace({sys::Call::kOpen, -1, 0});
    run({"out", "in", "gw"});
    for (const std::string& call : sys::callTrace()) {
      if (call.rfind("open ", 0) != 0) continue;
      ++nth;
      // nth counts opens from 1 and stops at the one whose text ends like the record's name, which
      // gives the number the next fault needs.
      if (call.size() >= 2 && call.compare(call.size() - 2, 2, "-2") == 0) break;
    }
  }
  arrange();
  runner_.err.str("");
  runner_.logged.clear();
  {
    sys::ScopedFault failing({sys::Call::kOpen, nth, EIO});
    EXPECT_EQ(run({"out", "in", "gw"}), 0);
    // Without this, a count that missed its call would let the run go by undisturbed and the
    // checks below would not concern the fault.
    ASSERT_TRUE(sys::faultStruck());
  }
  EXPECT_EQ(testing::lines(runner_.err.str()),
            (std::vector<std::string>{
                "loopbak: in/" + std::string(kRecordPrefix) + "2: open: " + std::strerror(EIO) +
                    " (kept; nothing is converted until it can be read, so that no message it "
                    "names is delivered twice)",
                "loopbak: out/M2: not converted: a record of pending deletions could not be "
                "read"}));
  ASSERT_EQ(runner_.logged.size(), 3u);
  // The unreadable record is logged as an error although the run exits with 0; the message left
  // behind because of it follows as a line of its own.
  EXPECT_EQ(runner_.logged[1].first, LogLevel::kError);
  EXPECT_TRUE(testing::exists(record));
  EXPECT_EQ(testing::listDir(temp_ / "out"), std::vector<std::string>{"M2"});
  EXPECT_FALSE(testing::exists(temp_ / "in/M2"));
}

TEST_F(RunTest, EveryPassFailingStillEndsNormally) {
  for (int n = 1; n <= 3; ++n)
    testing::writeFile(temp_ / ("out/M" + std::to_string(n)), message(n));
  {
    // Each read fails, so no message can be converted, but the directory can still be listed and
    // the scan meets all three.
    sys::ScopedFault fault({sys::Call::kRead, 0, EIO});
    EXPECT_EQ(run({"out", "in", "gw"}), 0);
  }
  EXPECT_EQ(testing::listDir(temp_ / "out").size(), 3u);
  EXPECT_EQ(testing::lines(runner_.err.str()).size(), 3u) << runner_.err.str();
  ASSERT_FALSE(runner_.logged.empty());
  EXPECT_EQ(runner_.logged[0].second,
            "run ended: 0 delivered, 0 delivered and kept for a retry, 3 not delivered, "
            "exit status 0, OUTMSG out/");
  // The closing line appears even with nothing delivered: it depends on the scan having ended
  // without a stop, not on its success.
  EXPECT_EQ(lines(transcript(log_.final)),
            (std::vector<std::string>{std::string(kTitleLine), "Path check... passed",
                                      "0 file(s) processed", "All files processed."}));
}

TEST_F(RunTest, InmsgThatIsAFileNamesEveryKeptMessageAndEndsNormally) {
  testing::writeFile(temp_ / "infile", "not a directory");
  testing::writeFile(temp_ / "out/M1", message(1));
  testing::writeFile(temp_ / "out/M2", message(2));
  EXPECT_EQ(run({"out", "infile", "gw"}), 0);
  std::vector<std::string> said = testing::lines(runner_.err.str());
  // Messages are met in directory order, which the file system chooses, so the lines are sorted
  // before they are compared.
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{
                      "loopbak: out/M1: not converted: INMSG infile/ is not a directory",
                      "loopbak: out/M2: not converted: INMSG infile/ is not a directory"}));
  EXPECT_EQ(lines(transcript(log_.final)),
            (std::vector<std::string>{std::string(kTitleLine), "Path check... passed",
                                      "0 file(s) processed", "All files processed."}));
  ASSERT_EQ(runner_.logged.size(), 3u);
  EXPECT_EQ(runner_.logged[0].second,
            "run ended: 0 delivered, 0 delivered and kept for a retry, 2 not delivered, "
            "exit status 0, OUTMSG out/");
  EXPECT_EQ(testing::listDir(temp_ / "out"), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_EQ(testing::readFile(temp_ / "infile"), "not a directory");
}

TEST_F(RunTest, NamesWithABackslashShareTheCapOfTheKeptMessages) {
  // More such names than the diagnostics hold: the rest are summed up and all are counted.
  const int count = static_cast<int>(Diagnostics::kLimit) + 5;
  for (int n = 1; n <= count; ++n) {
    testing::writeFile(temp_ / ("out/a\\" + std::to_string(n)), "x\r\n");
  }
  testing::writeFile(temp_ / "out/M1", message(1));
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  std::vector<std::string> said = testing::lines(runner_.err.str());
  // 1000 listed lines and the one that sums up the other five.
  ASSERT_EQ(said.size(), Diagnostics::kLimit + 1);
  // Which name comes first depends on the directory, so just the part after the path is compared.
  EXPECT_EQ(said[0].substr(said[0].find(": not")),
            ": not converted: a \"\\\" in the name would read as a separator");
  EXPECT_EQ(said.back(), "loopbak: out/: 5 more diagnostics: not listed after the first 1000");
  // The count of kept messages goes on past the limit on lines, so the summary says 1005, not
  // 1000.
  EXPECT_EQ(runner_.logged.at(0).second,
            "run ended: 1 delivered, 0 delivered and kept for a retry, " + std::to_string(count) +
                " not delivered, exit status 0, OUTMSG out/");
  EXPECT_EQ(testing::listDir(temp_ / "out").size(), static_cast<size_t>(count));
}

// A writer that still held its message when the scan came by, and finishes
// it while the run goes on: the run delivers it, and says nothing of the
// pass that had to leave it.
TEST_F(RunTest, MessageItsWriterFinishesDuringTheRunIsDeliveredByIt) {
  testing::writeFile(temp_ / "out/M1", message(1));
  testing::writeFile(temp_ / "out/M2", message(2));
  // Reads the directory beforehand to learn which message the scan will meet first; that one is
  // locked, and the other marks the moment when the scan has moved on.
  std::vector<std::string> order;
  DIR* dir = opendir((temp_ / "out").c_str());
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') order.push_back(entry->d_name);
  }
  closedir(dir);
  ASSERT_EQ(order.size(), 2u);
  const std::string held = order[0], after = order[1];
  // Held through a pointer so that the hook can end the writer in mid-run; the emptied pointer
  // also keeps the hook from acting twice.
  auto writer = std::make_unique<testing::OtherProcessLock>(temp_ / ("out/" + held),
                                                            testing::LockKind::kFlockExclusive);
  ASSERT_TRUE(writer->locked());
  // Once the scan has left it for the next file, the writer ends.
  log_.onChange = [&](const Grid& grid) {
    // Row 9 shows the path in work. Once it names the second file, the first has already been
    // passed over as locked.
    if (writer && rowText(grid, 9).find("out/" + after) != std::string::npos) {
      writer.reset();
      testing::writeFile(temp_ / ("out/" + held), message(held == "M1" ? 1 : 2));
    }
  };
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  EXPECT_EQ(writer, nullptr) << "the run never came to the second file";
  EXPECT_EQ(testing::listDir(temp_ / "in"), (std::vector<std::string>{"M1", "M2"}));
  EXPECT_EQ(testing::listDir(temp_ / "out"), std::vector<std::string>{});
  // The pass that found the message locked leaves no diagnostic, because a later pass of the same
  // run delivered it.
  EXPECT_EQ(runner_.err.str(), "");
  ASSERT_EQ(runner_.logged.size(), 1u);
  EXPECT_EQ(runner_.logged[0].second,
            "run ended: 2 delivered, 0 delivered and kept for a retry, 0 not delivered, "
            "exit status 0, OUTMSG out/");
}

// A message kept for its attachment is passed once, however often its
// attached file or other mail comes in during the run.
TEST_F(RunTest, MessageKeptForARetryIsPassedOnceInARun) {
  testing::writeFile(temp_ / "out/K1",
                     "To: @U1\r\nAttachment-name: " + (temp_ / "later.txt") + "\r\nbody\r\n");
  int arrivals = 0;
  log_.onChange = [&](const Grid& grid) {
    // Adds a new message at the first three screen changes that show a path. The bound matters:
    // mail arriving at every change could keep the scan going without end.
    if (arrivals < 3 && rowText(grid, 9).find("out/") != std::string::npos) {
      ++arrivals;
      testing::writeFile(temp_ / ("out/N" + std::to_string(arrivals)), message(arrivals));
    }
  };
  EXPECT_EQ(run({"out", "in", "gw"}), 0);
  EXPECT_EQ(arrivals, 3);
  // K1 is in both directories: delivered with a notice, and kept in OUTMSG for its attachment.
  EXPECT_EQ(testing::listDir(temp_ / "in"), (std::vector<std::string>{"K1", "N1", "N2", "N3"}));
  EXPECT_EQ(testing::listDir(temp_ / "out"), std::vector<std::string>{"K1"});
  // K1's line once, and once what every later run does with it.
  EXPECT_EQ(testing::lines(runner_.err.str()).size(), 2u) << runner_.err.str();
  // Four messages processed, one of them also kept, gives 4 - 1 = 3 delivered. A second pass over
  // K1 would raise these numbers.
  EXPECT_EQ(runner_.logged.at(0).second,
            "run ended: 3 delivered, 1 delivered and kept for a retry, 0 not delivered, "
            "exit status 0, OUTMSG out/");
}

TEST_F(RunTest, StopBetweenFilesFinishesTheFileInWork) {
  for (int n = 1; n <= 5; ++n)
    testing::writeFile(temp_ / ("out/M" + std::to_string(n)), message(n));
  // The signal comes while the first message is in work: its path is on row 9.
  bool inWork = false;
  log_.onChange = [&](const Grid& grid) {
    if (rowText(grid, 9).find("out/M") != std::string::npos) inWork = true;
  };
  // From the first path shown, the run is told to stop at each question; it must still complete
  // the message it has begun.
  runner_.stop = [&] { return inWork ? 15 : 0; };
  EXPECT_EQ(run({"out", "in", "gw"}, /*waits=*/true), 128 + 15);
  EXPECT_EQ(runner_.ticks.now, 1000u) << "no closing wait";
  std::vector<std::string> delivered = testing::listDir(temp_ / "in");
  ASSERT_EQ(delivered.size(), 1u) << "the message in work is delivered, no further one";
  EXPECT_EQ(testing::listDir(temp_ / "out").size(), 4u);
  EXPECT_FALSE(testing::exists(temp_ / ("out/" + delivered[0])));
  EXPECT_EQ(rowText(log_.final, 7).substr(0, 20), "1 file(s) processed ");
  // A stopped run returns before the closing text is drawn, so the screen does not claim that the
  // work is complete.
  EXPECT_EQ(rowText(log_.final, 9).find("All files processed."), std::string::npos);
  EXPECT_EQ(log_.restores, 1);
  // The four messages that were not reached are not counted as undelivered, and 128 + 15 gives the
  // status 143.
  EXPECT_EQ(runner_.logged.at(0).second,
            "run ended: 1 delivered, 0 delivered and kept for a retry, 0 not delivered, "
            "exit status 143, OUTMSG out/");
  // Codes from 128 up mean a signal, and lineLevel makes them warnings; codes from 1 to 127 are
  // errors.
  EXPECT_EQ(runner_.logged.at(0).first, LogLevel::kWarning) << "a stop is no failure";
}

}  // namespace
}  // namespace loopbak
