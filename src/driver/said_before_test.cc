#include "driver/said_before.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/in_process_run.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::ScopedTempDir;
using testing::writeFile;

constexpr time_t kStart = 1800000000;

const std::string kMessage = "SMF-70\r\nMCB-Type: 1\r\nTo: @BOB\r\n\r\nHello.\r\n";

// Runs over one spool at the wall-clock times a test gives.
class CronRuns : public ::testing::Test {
 protected:
  CronRuns() {
    runner_.now = [this] { return now_; };
  }
  // A run at `when`; gives what it said on standard error.
  std::string runAt(time_t when) {
    now_ = when;
    runner_.err.str("");
    runner_.logged.clear();
    EXPECT_EQ(runner_.run({spool_.outmsg, spool_.inmsg, "gw"}), 0);
    return runner_.err.str();
  }
  // A message the run delivers and keeps, since it may not delete it.
  void keptMessage(const std::string& name) {
    writeFile(spool_.outmsg + name, kMessage);
    ASSERT_EQ(chmod((spool_.outmsg + name).c_str(), 0444), 0);
  }

  testing::Spool spool_;
  testing::InProcessRun runner_;
  time_t now_ = kStart;
};

// Runs from cron over a spool whose read-only message is delivered and kept
// at every run: the first run says it, those of the next day say nothing
// and log it at info, and a day later it is said again.
TEST_F(CronRuns, AMessageKeptForARetryIsSaidOnceThenAtMostDaily) {
  keptMessage("R");
  const std::vector<std::string> first = testing::lines(runAt(kStart));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].rfind("loopbak: " + spool_.outmsg + "R: ", 0), 0u) << first[0];
  ASSERT_GE(runner_.logged.size(), 2u);
  EXPECT_EQ(runner_.logged[1].first, LogLevel::kWarning);

  for (time_t later : {kStart + 300, kStart + 6 * 3600, kStart + SaidBefore::kQuietFor - 1}) {
    SCOPED_TRACE(later - kStart);
    EXPECT_EQ(runAt(later), "");
    ASSERT_EQ(runner_.logged.size(), first.size() + 1);
    for (size_t i = 1; i < runner_.logged.size(); ++i) {
      EXPECT_EQ(runner_.logged[i].first, LogLevel::kInfo) << runner_.logged[i].second;
    }
  }
  // A day after it was said, it is said again, and then quiet for a day.
  EXPECT_EQ(testing::lines(runAt(kStart + SaidBefore::kQuietFor)), first);
  EXPECT_EQ(runAt(kStart + SaidBefore::kQuietFor + 300), "");
  // A clock set back says it rather than hold it back longer.
  EXPECT_EQ(testing::lines(runAt(kStart - 3600)), first);
}

// A new message kept is said at once, while the one said before stays
// quiet; one that is no longer kept is forgotten, and said anew should it
// come back.
TEST_F(CronRuns, WhatIsNewIsSaidAndWhatWentIsForgotten) {
  keptMessage("A");
  ASSERT_NE(runAt(kStart), "");
  keptMessage("B");
  const std::string second = runAt(kStart + 60);
  EXPECT_NE(second.find(spool_.outmsg + "B: "), std::string::npos) << second;
  EXPECT_EQ(second.find(spool_.outmsg + "A: "), std::string::npos) << second;
  // A goes: the sysop mended it. When it comes back, it is new again.
  ASSERT_EQ(unlink((spool_.outmsg + "A").c_str()), 0);
  runAt(kStart + 120);
  keptMessage("A");
  const std::string back = runAt(kStart + 180);
  EXPECT_NE(back.find(spool_.outmsg + "A: "), std::string::npos) << back;
}

// The memory is the run's own and read with care: whatever stands under its
// name that is no file of its form holds nothing back, and is never
// followed. A fault of the run's own is always said.
TEST(SaidBefore, OnlyItsOwnFileHoldsALineBack) {
  ScopedTempDir dir;
  const int work = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(work, 0);
  Diagnostics diagnostics;
  diagnostics.keptWithReason("out/M", "attachment", "not moved");
  diagnostics.runFailure("out/.loopbak: lock: No locks available (nothing converted)");
  diagnostics.close("out");
  SaidBefore::read(work).remember(work, diagnostics,
                                  std::vector<bool>(diagnostics.lines().size(), false), kStart);
  const std::vector<bool> quiet = SaidBefore::read(work).quiet(diagnostics, kStart + 1);
  ASSERT_EQ(quiet.size(), diagnostics.lines().size());
  for (size_t i = 0; i < quiet.size(); ++i) {
    EXPECT_EQ(quiet[i], !diagnostics.isRunFailure(i)) << diagnostics.lines()[i];
  }
  const std::string path = dir / SaidBefore::kFileName;
  const std::string remembered = testing::readFile(path);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a copy of the file",
       [&] {
         writeFile(dir / "copy", remembered);
         ASSERT_EQ(symlink("copy", path.c_str()), 0);
       }},
      {"lines not of its form", [&] { writeFile(path, "garbage\n" + remembered.substr(1)); }},
      {"a file too long to be its own",
       [&] { writeFile(path, remembered + std::string(2 << 20, '\n')); }},
      {"a directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unlink(path.c_str());
    rmdir(path.c_str());
    c.make();
    const std::vector<bool> held = SaidBefore::read(work).quiet(diagnostics, kStart + 1);
    EXPECT_EQ(std::count(held.begin(), held.end(), true), 0);
  }
  close(work);
}

}  // namespace
}  // namespace loopbak
