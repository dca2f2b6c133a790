// A run cut short at every call it makes, by a kill or by a power cut, then
// the BBS taking what INMSG holds, a run that recovers and a last take:
// every message reaches the BBS once, whole, with its attached file, and no
// attached file stays at its old place. What a power cut lets survive is
// the persistence model's to say (support/power_cut.h): only what was
// flushed, or the names in their order with only the flushed bytes.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "convert/deletion_record.h"
#include "support/bbs_take.h"
#include "support/foreign_dir.h"
#include "support/in_process_run.h"
#include "support/power_cut.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
using testing::PowerCutModel;
using testing::ScopedTempDir;
using testing::Taken;
using testing::writeFile;

// Six messages, every other one with an attached file: beside the spool on
// its file system (moved by a link), or on another one where the host has one
// (copied).
constexpr int kMessages = 6;

// How far the deletion threads fall behind the run's other calls: not at
// all, or as on a loaded host, where a group's source deletions still go on
// after the next group's flushes.
constexpr std::chrono::microseconds kOnTime{0}, kLagging{3000};

class CrashSpool {
 public:
  explicit CrashSpool(size_t groupSize) : groupSize_(groupSize), foreign_(dir_.path()) {
    for (auto d : {"outmsg", "inmsg", "inmsg/parcel", "files", "attic", "taken"})
      mkdir((dir_ / d).c_str(), 0777);
    // The run's work directory, where it stages its files and records: made
    // here so that the model follows it from the start.
    mkdir((dir_ / "inmsg/.loopbak").c_str(), 0700);
    if (!foreign_.path().empty()) {
      mkdir((foreign_.path() + "/files").c_str(), 0777);
      mkdir((foreign_.path() + "/attic").c_str(), 0777);
    }
    for (int i = 0; i < kMessages; ++i) {
      std::string text = "MCB-Type: 1\r\nTo: @U" + std::to_string(i) + "\r\n";
      if (attaches(i)) {
        writeFile(attachment(i), contents(i));
        text += "Attachment-name: " + attachment(i) + "\r\n";
      }
      writeFile(dir_ / ("outmsg/" + name(i)), text + "body " + std::to_string(i) + "\r\n");
    }
    struct stat info {};
    if (stat((dir_ / ("outmsg/" + name(0))).c_str(), &info) == 0) mode_ = info.st_mode & 07777;
  }

  std::vector<std::string> watched() const {
    std::vector<std::string> dirs{dir_ / "outmsg", dir_ / "inmsg", dir_ / "inmsg/.loopbak",
                                  dir_ / "inmsg/parcel", dir_ / "files"};
    if (!foreign_.path().empty()) dirs.push_back(foreign_.path() + "/files");
    return dirs;
  }
  std::vector<std::string> attics() const {
    std::vector<std::string> dirs{dir_ / "attic"};
    if (!foreign_.path().empty()) dirs.push_back(foreign_.path() + "/attic");
    return dirs;
  }

  // One run in this process, where the model sees its calls.
  int run(std::string* err = nullptr) {
    runner_.groupSize = groupSize_;
    runner_.err.str("");
    int code = runner_.run({dir_ / "outmsg", dir_ / "inmsg", "gate"});
    if (err != nullptr) *err = runner_.err.str();
    return code;
  }

  void take(Taken& taken) const {
    testing::takeMail(
        dir_ / "inmsg", dir_ / "taken", [](const std::string& n) { return expected(indexOf(n)); },
        [](const std::string& n) { return contents(indexOf(n)); }, taken);
  }

  static std::string name(int i) { return std::string("M").append(std::to_string(i)); }
  static bool attaches(int i) { return i % 2 == 0; }
  std::string attachment(int i) const {
    const std::string name = "F" + std::to_string(i);
    return i % 4 == 2 && !foreign_.path().empty() ? foreign_.path() + "/files/" + name
                                                  : dir_ / ("files/" + name);
  }
  bool outmsgEmpty() const { return listDir(dir_ / "outmsg").empty(); }
  std::vector<std::string> outbound() const {
    std::vector<std::string> paths;
    for (auto& n : listDir(dir_ / "outmsg")) paths.push_back(dir_ / ("outmsg/" + n));
    return paths;
  }
  // The files the BBS took whose permission bits are not their sources'
  // (every file of the spool has the same); the first in `example`.
  int wrongModes(std::string* example) const {
    int wrong = 0;
    for (auto& n : listDir(dir_ / "taken")) {
      struct stat info {};
      if (stat((dir_ / ("taken/" + n)).c_str(), &info) != 0 || (info.st_mode & 07777) == mode_)
        continue;
      if (wrong++ == 0) *example = n + " has mode " + std::to_string(info.st_mode & 07777);
    }
    return wrong;
  }
  // What a reboot that renumbers the devices shows the run's records: every
  // device number they hold is another one now. Written through the records'
  // own encoding, in every directory of INMSG where a record may lie.
  void renumberDevices() const {
    for (const std::string& dir : {dir_ / "inmsg", dir_ / "inmsg/.loopbak"}) {
      for (auto& n : listDir(dir)) {
        const std::string path = dir + "/" + n;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        std::optional<std::vector<RecordedFile>> record = decodeRecord(testing::readFile(path));
        if (!record) continue;
        for (RecordedFile& file : *record) file.stamp.identity.device += 0x100;
        int mode = info.st_mode & 07777;
        chmod(path.c_str(), 0600);
        writeFile(path, encodeRecord(*record));
        chmod(path.c_str(), mode);
      }
    }
  }
  // What INMSG holds once the BBS has taken its mail: parcel alone, empty.
  std::vector<std::string> leftInInmsg() const {
    std::vector<std::string> left;
    for (auto& n : listDir(dir_ / "inmsg"))
      if (n != "parcel") left.push_back(n);
    for (auto& n : listDir(dir_ / "inmsg/parcel")) left.push_back("parcel/" + n);
    return left;
  }

 private:
  static int indexOf(const std::string& n) {
    return n.size() == 2 && n[0] == 'M' && n[1] >= '0' && n[1] < '0' + kMessages ? n[1] - '0' : -1;
  }
  static std::string contents(int i) {
    return i < 0 ? "(none)" : "file " + std::to_string(i) + "\n" + testing::patternBytes(3000 * i);
  }
  static std::string expected(int i) {
    if (i < 0) return "(none)";
    std::string text = "NDN: Y\r\nType: 1\r\nTo: {MBBS: U" + std::to_string(i) + "}\r\n";
    if (attaches(i)) text += "Attachment: " + name(i) + "\r\n";
    return text + "body " + std::to_string(i) + "\r\n";
  }

  ScopedTempDir dir_;
  mode_t mode_ = 0;
  size_t groupSize_;
  testing::ForeignDir foreign_;
  testing::InProcessRun runner_;
};

// What the states came to after their recovery.
struct Tally {
  int states = 0;
  int statesDeliveringAgain = 0;
  int deliveredAgain = 0;  // messages taken a second time
  int lost = 0;            // messages or attached files that never reached the BBS
  int torn = 0;
  int leftBehind = 0;   // attached files still at their old place
  int leftInInmsg = 0;  // files in INMSG or parcel that no message took
  int wrongModes = 0;   // files taken with other permission bits than their sources'
  int failedRecoveries = 0;
  std::string example;

  void note(const std::string& what) {
    if (example.empty()) example = what;
  }
};

// What a cut leaves: the directories as they stand (a kill), or what a power
// cut lets survive of them.
enum class Leaves { kAsTheyStand, kFlushedOnly, kNamesInOrder };

// One sweep of the crash states: the group size, and how far the deletion
// threads lag behind.
struct Sweep {
  size_t groupSize = 2;
  std::chrono::microseconds lag = kOnTime;
  // The reboot after the cut gives every file system a new device number.
  bool renumbered = false;
};

// Cuts a fresh run as `cut` says, lets the BBS take its mail (and `meanwhile`
// happen to the spool), recovers with a run of its own, takes again and
// tallies what came.

void cutAndRecover(const std::string& state, const std::function<void(PowerCutModel&)>& cut,
                   Leaves leaves, Tally& tally, const Sweep& sweep = {},
                   const std::function<void(const CrashSpool&)>& meanwhile = nullptr) {
  CrashSpool spool(sweep.groupSize);
  {
    PowerCutModel model(spool.watched(), spool.attics());
    model.delayOtherThreads(sweep.lag);
    cut(model);
    spool.run();
    if (leaves == Leaves::kFlushedOnly) model.leaveWhatSurvives();
    if (leaves == Leaves::kNamesInOrder)
      model.leaveWhatSurvives(PowerCutModel::Names::kAsTheyStand);
  }
  if (sweep.renumbered) spool.renumberDevices();
  Taken taken;
  spool.take(taken);
  if (meanwhile) meanwhile(spool);
  std::string err;
  if (int code = spool.run(&err); code != 0 || !spool.outmsgEmpty()) {
    ++tally.failedRecoveries;
    tally.note(state + ": recovery ended " + std::to_string(code) + ": " + err);
  }
  spool.take(taken);
  ++tally.states;
  int again = 0;
  for (int i = 0; i < kMessages; ++i) {
    std::string name = CrashSpool::name(i);
    int times = taken.times(name);
    again += times > 1 ? times - 1 : 0;
    if (times == 0) tally.note(state + ": " + name + " lost");
    tally.lost += times == 0;
    if (!CrashSpool::attaches(i)) continue;
    tally.lost += taken.copies(name) == 0;
    if (exists(spool.attachment(i))) {
      ++tally.leftBehind;
      tally.note(state + ": " + spool.attachment(i) + " left behind");
    }
  }
  if (again > 0) tally.note(state + ": " + std::to_string(again) + " delivered again");
  tally.deliveredAgain += again;
  tally.statesDeliveringAgain += again > 0;
  tally.torn += taken.torn + taken.withoutParcel;
  if (!taken.firstProblem.empty()) tally.note(state + ": " + taken.firstProblem);
  std::string wrongMode;
  tally.wrongModes += spool.wrongModes(&wrongMode);
  if (!wrongMode.empty()) tally.note(state + ": " + wrongMode);
  std::vector<std::string> left = spool.leftInInmsg();
  tally.leftInInmsg += static_cast<int>(left.size());
  if (!left.empty()) tally.note(state + ": " + left[0] + " left in INMSG");
}

void expectNothingLost(const Tally& tally, const std::string& what) {
  EXPECT_EQ(tally.failedRecoveries, 0) << what << ": " << tally.example;
  EXPECT_EQ(tally.lost, 0) << what << ": " << tally.example;
  EXPECT_EQ(tally.torn, 0) << what << ": " << tally.example;
  EXPECT_EQ(tally.leftInInmsg, 0) << what << ": " << tally.example;
}

void expectNothingLostOrTwice(const Tally& tally, const std::string& what) {
  std::string counts = what + ": " + std::to_string(tally.states) + " states, " +
                       std::to_string(tally.statesDeliveringAgain) + " delivering " +
                       std::to_string(tally.deliveredAgain) + " messages again, " +
                       std::to_string(tally.leftBehind) + " attached files left behind; " +
                       tally.example;
  EXPECT_EQ(tally.failedRecoveries, 0) << counts;
  EXPECT_EQ(tally.lost, 0) << counts;
  EXPECT_EQ(tally.torn, 0) << counts;
  EXPECT_EQ(tally.leftInInmsg, 0) << counts;
  EXPECT_EQ(tally.deliveredAgain, 0) << counts;
  EXPECT_EQ(tally.leftBehind, 0) << counts;
  EXPECT_EQ(tally.wrongModes, 0) << counts;
}

void everyKillAndPowerCut(const Sweep& sweep, const std::string& how) {
  // A run without a cut names the states: the directories before each call,
  // and what is durable after each flush.
  std::vector<std::string> live, names, durable;
  long calls = 0;
  {
    CrashSpool spool(sweep.groupSize);
    PowerCutModel model(spool.watched(), spool.attics());
    model.delayOtherThreads(sweep.lag);
    model.record();
    std::string err;
    ASSERT_EQ(spool.run(&err), 0) << err;
    ASSERT_TRUE(spool.outmsgEmpty());
    live = model.liveBeforeCall();
    names = model.namesInOrderBeforeCall();
    durable = model.durableAfterFlush();
    calls = model.calls();
  }
  // Each group flushes at least three times.
  ASSERT_GE(durable.size(), 3 * ((kMessages + sweep.groupSize - 1) / sweep.groupSize) + 1);

  // A kill at each call after one that changed the names; a power cut that
  // keeps the names wherever it leaves other bytes than the kill.
  Tally kills, inOrder;
  std::set<std::string> seenInOrder;
  for (long k = 1; k <= calls; ++k) {
    auto atCall = [k](PowerCutModel& m) { m.cutAtCall(k); };
    if (k == 1 || live[k - 1] != live[k - 2])
      cutAndRecover("kill at call " + std::to_string(k), atCall, Leaves::kAsTheyStand, kills,
                    sweep);
    if (!names[k - 1].empty() && seenInOrder.insert(names[k - 1]).second) {
      cutAndRecover("power cut at call " + std::to_string(k), atCall, Leaves::kNamesInOrder,
                    inOrder, sweep);
    }
  }
  Tally cuts;
  std::set<std::string> seen;
  // Cut just after flush n: what it and the flushes before it made durable
  // (n = 0: the start); after the last one, what the whole run made durable.
  for (size_t n = 0; n < durable.size(); ++n) {
    if (!seen.insert(durable[n]).second) continue;
    cutAndRecover(
        "power cut after flush " + std::to_string(n),
        [n](PowerCutModel& m) { m.cutAfterFlush(static_cast<long>(n)); }, Leaves::kFlushedOnly,
        cuts, sweep);
  }
  EXPECT_GT(kills.states, 3 * kMessages);
  for (auto& [tally, what] : {std::pair<const Tally&, std::string>{kills, "kills"},
                              {cuts, "power cuts"},
                              {inOrder, "power cuts keeping the names"}}) {
    std::cout << how << what << ": " << tally.states << " states, " << tally.statesDeliveringAgain
              << " delivering " << tally.deliveredAgain << " again, " << tally.leftBehind
              << " attached files left behind, " << tally.leftInInmsg << " files left in INMSG, "
              << tally.wrongModes << " with the wrong mode\n";
  }
  expectNothingLostOrTwice(kills, how + "kills");
  expectNothingLostOrTwice(cuts, how + "power cuts");
  expectNothingLostOrTwice(inOrder, how + "power cuts keeping the names");
}

// Groups of one, of two (so that a small spool has three groups and a cut
// can fall between them) and of the largest size.
TEST(CrashStates, EveryKillAndPowerCutRecoversToOneDeliveryEach) {
  for (size_t size : {1, 2, 512})
    everyKillAndPowerCut({size, kOnTime}, "groups of " + std::to_string(size) + ": ");
}

// The deletions of a group then fall between the next group's flushes, so
// a cut brings back source names removed after their record was durable.
TEST(CrashStates, EveryStateRecoversWhileTheDeletionsLagBehind) {
  everyKillAndPowerCut({2, kLagging}, "deletions lagging: ");
}

// A reboot may give a file system another device number: the records must
// still tell their files.
TEST(CrashStates, EveryStateRecoversAfterARebootThatRenumbersTheDevices) {
  for (size_t size : {1, 2, 512}) {
    everyKillAndPowerCut({size, kOnTime, true},
                         "renumbered, groups of " + std::to_string(size) + ": ");
  }
}

// A run killed after its commit, before it deleted a source, leaves the
// record of what it delivered. Should a message's status change before the
// next run (a sysop's chmod, a backup that links the spool), that run cannot
// tell it is what was delivered and converts it again, the safe side; its
// attached file must then still be there for it.
TEST(CrashStates, ARecoveryThatKeepsAMessageKeepsItsAttachedFile) {
  // The cut: at the deletion of the first message whose attached file moved,
  // after its group's commit.
  std::string source;  // "/outmsg/NAME" once NAME's attached file moved
  auto deletion = [&source](sys::Call kind, const std::string& path) {
    const size_t parcel = path.find("/parcel/M");
    if (source.empty() && kind == sys::Call::kRename && parcel != std::string::npos)
      source = "/outmsg/" + path.substr(parcel + std::string("/parcel/").size());
    return !source.empty() && kind == sys::Call::kUnlink && path.size() > source.size() &&
           path.compare(path.size() - source.size(), source.size(), source) == 0;
  };
  Tally tally;
  cutAndRecover(
      "kill before a deletion", [&](PowerCutModel& m) { m.cutWhen(deletion); },
      Leaves::kAsTheyStand, tally, {},
      [](const CrashSpool& spool) {
        for (const std::string& path : spool.outbound()) {
          struct stat info {};
          ASSERT_EQ(stat(path.c_str(), &info), 0);
          ASSERT_EQ(chmod(path.c_str(), info.st_mode & 07777), 0);
        }
      });
  expectNothingLost(tally, "kept by the recovery");
}

}  // namespace
}  // namespace loopbak
