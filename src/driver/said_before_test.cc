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

// Runs from cron over a spool whose read-only message is delivered and kept
// at every run: the first run says it, those of the next day say nothing
// and log it at info, and a day later it is said again.
TEST(SaidBefore, AMessageKeptForARetryIsSaidOnceThenAtMostDaily) {
  testing::Spool spool;
  testing::InProcessRun runner;
  time_t now = kStart;
  runner.now = [&now] { return now; };
  auto runAt = [&](time_t when) {
    now = when;
    runner.err.str("");
    runner.logged.clear();
    EXPECT_EQ(runner.run({spool.outmsg, spool.inmsg, "gw"}), 0);
    return testing::lines(runner.err.str());
  };
  writeFile(spool.outmsg + "R", kMessage);
  ASSERT_EQ(chmod((spool.outmsg + "R").c_str(), 0444), 0);

  const std::vector<std::string> first = runAt(kStart);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].rfind("loopbak: " + spool.outmsg + "R: ", 0), 0u) << first[0];
  ASSERT_GE(runner.logged.size(), 2u);
  EXPECT_EQ(runner.logged[1].first, LogLevel::kWarning);

  for (time_t later : {kStart + 300, kStart + 6 * 3600, kStart + SaidBefore::kQuietFor - 1}) {
    SCOPED_TRACE(later - kStart);
    EXPECT_TRUE(runAt(later).empty());
    ASSERT_EQ(runner.logged.size(), first.size() + 1);
    for (size_t i = 1; i < runner.logged.size(); ++i) {
      EXPECT_EQ(runner.logged[i].first, LogLevel::kInfo) << runner.logged[i].second;
    }
  }
  // A day after it was said, it is said again, and then quiet for a day.
  EXPECT_EQ(runAt(kStart + SaidBefore::kQuietFor), first);
  EXPECT_TRUE(runAt(kStart + SaidBefore::kQuietFor + 300).empty());
  // A clock set back says it rather than hold it back longer.
  EXPECT_EQ(runAt(kStart - 3600), first);
}

// A new message kept is said at once, while the one said before stays
// quiet; one that is no longer kept is forgotten, and said anew should it
// come back.
TEST(SaidBefore, WhatIsNewIsSaidAndWhatWentIsForgotten) {
  testing::Spool spool;
  testing::InProcessRun runner;
  time_t now = kStart;
  runner.now = [&now] { return now; };
  auto runAt = [&](time_t when) {
    now = when;
    runner.err.str("");
    EXPECT_EQ(runner.run({spool.outmsg, spool.inmsg, "gw"}), 0);
    return runner.err.str();
  };
  writeFile(spool.outmsg + "A", kMessage);
  ASSERT_EQ(chmod((spool.outmsg + "A").c_str(), 0444), 0);
  ASSERT_NE(runAt(kStart), "");
  writeFile(spool.outmsg + "B", kMessage);
  ASSERT_EQ(chmod((spool.outmsg + "B").c_str(), 0444), 0);
  const std::string second = runAt(kStart + 60);
  EXPECT_NE(second.find(spool.outmsg + "B: "), std::string::npos) << second;
  EXPECT_EQ(second.find(spool.outmsg + "A: "), std::string::npos) << second;
  // A goes: the sysop mended it. When it comes back, it is new again.
  ASSERT_EQ(unlink((spool.outmsg + "A").c_str()), 0);
  runAt(kStart + 120);
  writeFile(spool.outmsg + "A", kMessage);
  ASSERT_EQ(chmod((spool.outmsg + "A").c_str(), 0444), 0);
  const std::string back = runAt(kStart + 180);
  EXPECT_NE(back.find(spool.outmsg + "A: "), std::string::npos) << back;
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
