// The built program under the worst a host can do to it: killed at any
// moment, stopped by a signal, or started twice on one spool.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
using testing::readFile;
using testing::RunOptions;
using testing::ScopedTempDir;
using testing::Spool;
using testing::writeFile;

// A spool of `count` messages, every tenth with an attachment.
class BigSpool {
 public:
  explicit BigSpool(int count) : count_(count) {
    for (int i = 0; i < count; ++i) {
      std::string text = "MCB-Type: 1\r\nTo: @U" + std::to_string(i) + "\r\n";
      if (i % 10 == 0) {
        writeFile(attachment(i), "file " + std::to_string(i));
        text += "Attachment-name: " + attachment(i) + "\r\n";
      }
      writeFile(dir_ / ("outmsg/M" + std::to_string(i)), text + "body\r\n");
    }
  }

  RunOptions run() const { return {{dir_ / "outmsg", dir_ / "inmsg", "gate"}, {}, "", 120}; }

  std::string expected(int i) const {
    std::string text = "NDN: Y\r\nType: 1\r\nTo: {MBBS: U" + std::to_string(i) + "}\r\n";
    if (i % 10 == 0) text += "Attachment: M" + std::to_string(i) + "\r\n";
    return text + "body\r\n";
  }

  // A kill between the deletion of a message and that of its attached file
  // may leave the attached file as a surplus copy, never less.
  void expectAllDeliveredOnce(bool surplusAllowed = false) const {
    EXPECT_TRUE(listDir(dir_ / "outmsg").empty());
    for (int i = 0; i < count_; ++i) {
      std::string name = std::string("M").append(std::to_string(i));
      ASSERT_EQ(readFile(dir_ / ("inmsg/" + name)), expected(i)) << name;
      if (i % 10 == 0) {
        EXPECT_EQ(readFile(dir_ / ("inmsg/parcel/" + name)), "file " + std::to_string(i));
        if (surplusAllowed && exists(attachment(i))) {
          EXPECT_EQ(readFile(attachment(i)), "file " + std::to_string(i));
        } else {
          EXPECT_FALSE(exists(attachment(i))) << name;
        }
      }
    }
    // Nothing but the messages and parcel.
    EXPECT_EQ(listDir(dir_ / "inmsg").size(), static_cast<size_t>(count_) + 1);
  }

  std::string outmsg() const { return dir_ / "outmsg"; }

 private:
  std::string attachment(int i) const { return dir_ / ("files/F" + std::to_string(i)); }

  Spool spool_;
  const ScopedTempDir& dir_ = spool_.dir;
  int count_;
};

TEST(InterruptedRuns, KilledAtRandomMomentsThenRunAgain) {
  std::mt19937 random(12345);
  int cutShort = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    BigSpool spool(2000);
    int pid = testing::startProgram(spool.run());
    usleep(std::uniform_int_distribution<int>(5, 400)(random) * 1000);
    kill(pid, SIGKILL);
    if (testing::waitProgram(pid) == 128 + SIGKILL && !listDir(spool.outmsg()).empty()) ++cutShort;
    auto clean = testing::runProgram(spool.run());
    EXPECT_EQ(clean.exitCode, 0) << clean.err;
    // Only what the recovery finished of the killed run is said.
    std::istringstream said(clean.err);
    for (std::string line; std::getline(said, line);) {
      EXPECT_NE(line.find(" delivered by a run that did not end "), std::string::npos) << line;
    }
    spool.expectAllDeliveredOnce(true);
  }
  EXPECT_GT(cutShort, 0) << "no kill landed while the run was at work";
}

TEST(InterruptedRuns, TermSignalEndsAfterTheMessageInWork) {
  BigSpool spool(3000);
  int pid = testing::startProgram(spool.run());
  usleep(150 * 1000);
  kill(pid, SIGTERM);
  int code = testing::waitProgram(pid);
  // Unless the run was already over, it ends with 128 + SIGTERM.
  bool over = listDir(spool.outmsg()).empty();
  EXPECT_TRUE(code == 128 + SIGTERM || (over && code == 0)) << code;
  auto clean = testing::runProgram(spool.run());
  EXPECT_EQ(clean.exitCode, 0);
  EXPECT_EQ(clean.err, "");
  spool.expectAllDeliveredOnce();
}

TEST(InterruptedRuns, TwoRunsTogetherDeliverEveryMessageOnce) {
  BigSpool spool(1500);
  int first = testing::startProgram(spool.run());
  int second = testing::startProgram(spool.run());
  EXPECT_EQ(testing::waitProgram(first), 0);
  EXPECT_EQ(testing::waitProgram(second), 0);
  spool.expectAllDeliveredOnce();
}

}  // namespace
}  // namespace loopbak
