// The built program killed again and again while a BBS takes its mail
// between the runs, as a BBS does: what the BBS takes is what the sysop's
// users see, so a message or an attached file delivered twice shows here.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "support/bbs_take.h"
#include "support/foreign_dir.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::ForeignDir;
using testing::listDir;
using testing::patternBytes;
using testing::RunOptions;
using testing::ScopedTempDir;
using testing::Spool;
using testing::takeMail;
using testing::Taken;
using testing::writeFile;

// The run's own progress, as OUTMSG and INMSG show it: names made, moved
// in or removed there. A kill is placed by this count, never by the clock,
// so a slow host moves the kills no nearer the start of the work.
class Progress {
 public:
  Progress(const std::string& outmsg, const std::string& inmsg)
      : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    constexpr uint32_t kSteps = IN_CREATE | IN_MOVED_TO | IN_DELETE;
    if (fd_ < 0 || inotify_add_watch(fd_, outmsg.c_str(), kSteps) < 0 ||
        inotify_add_watch(fd_, inmsg.c_str(), kSteps) < 0) {
      throw std::runtime_error("cannot watch the spool");
    }
  }
  ~Progress() { close(fd_); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Runs the program, kills it once it has made `steps` steps (never, for
  // 0), and gives its exit code and the steps seen.
  std::pair<int, long> run(const RunOptions& options, long steps) {
    drain();
    long seen = 0;
    int pid = testing::startProgram(options);
    int status = 0;
    bool ended = false;
    while (!ended) {
      // The wait only looks again whether the program ended without a step.
      pollfd watch{fd_, POLLIN, 0};
      poll(&watch, 1, 100);
      seen += drain();
      if (steps > 0 && seen >= steps) {
        kill(pid, SIGKILL);
        break;
      }
      ended = waitpid(pid, &status, WNOHANG) == pid;
    }
    int code = ended ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status))
                     : testing::waitProgram(pid);
    return {code, seen + drain()};
  }

 private:
  // Reads every event waiting; gives how many there were.
  long drain() {
    long events = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        events += (event->mask & IN_Q_OVERFLOW) == 0;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return events;
  }
  int fd_;
};

// A spool of messages, every third with an attached file of its own size;
// of those, every other one lies on another file system when there is one.
class AttachedSpool {
 public:
  explicit AttachedSpool(int count) : count_(count), foreign_(spool_.dir.path()) {
    mkdir((dir() / "taken").c_str(), 0777);
    for (int i = 0; i < count; ++i) {
      std::string text = "MCB-Type: 1\r\nTo: @U" + std::to_string(i) + "\r\n";
      if (attaches(i)) {
        writeFile(attachment(i), contents(i));
        text += "Attachment-name: " + attachment(i) + "\r\n";
      }
      writeFile(spool_.outmsg + name(i), text + "body " + std::to_string(i) + "\r\n");
    }
  }

  RunOptions run() const { return {{spool_.outmsg, spool_.inmsg, "gate"}, {}, "", 120}; }
  const std::string& outmsg() const { return spool_.outmsg; }
  const std::string& inmsg() const { return spool_.inmsg; }

  // The BBS takes every message of INMSG and the parcel file each names.
  void take(Taken& taken) const {
    takeMail(
        spool_.inmsg, dir() / "taken",
        [](const std::string& name) { return expected(indexOf(name)); },
        [](const std::string& name) { return contents(indexOf(name)); }, taken);
  }

  int count() const { return count_; }
  bool attaches(int i) const { return i % 3 == 0; }
  bool attachedLeft(int i) const { return exists(attachment(i)); }
  bool outmsgEmpty() const { return listDir(spool_.outmsg).empty(); }

 private:
  const ScopedTempDir& dir() const { return spool_.dir; }
  static std::string name(int i) { return std::string("M").append(std::to_string(i)); }
  // -1 for a name the spool never held.
  static int indexOf(const std::string& entry) {
    if (entry.size() < 2 || entry[0] != 'M') return -1;
    for (size_t k = 1; k < entry.size(); ++k)
      if (entry[k] < '0' || entry[k] > '9') return -1;
    return std::stoi(entry.substr(1));
  }
  std::string attachment(int i) const {
    bool far = i % 2 == 0 && !foreign_.path().empty();
    return (far ? foreign_.path() + "/" : dir() / "files/") + "F" + std::to_string(i);
  }
  // Sizes from a few bytes to some 200 KB, so that copies take their time.
  static std::string contents(int i) {
    if (i < 0) return "(none)";
    return "file " + std::to_string(i) + "\n" + patternBytes((i * 7919) % 200000);
  }
  static std::string expected(int i) {
    if (i < 0) return "(none)";
    std::string text = "NDN: Y\r\nType: 1\r\nTo: {MBBS: U" + std::to_string(i) + "}\r\n";
    if (i % 3 == 0) text += "Attachment: " + name(i) + "\r\n";
    return text + "body " + std::to_string(i) + "\r\n";
  }
  Spool spool_;
  int count_;
  ForeignDir foreign_;
};

TEST(TakenBetweenKills, EveryMessageAndAttachedFileReachesTheBbsOnce) {
  std::mt19937 random(20261225);
  int twice = 0, lost = 0, parcelsTwice = 0, parcelsLost = 0, leftBehind = 0, torn = 0;
  int kills = 0, landed = 0, takenBetween = 0;
  std::string example;
  // The kills fall anywhere in a run's work, counted in the steps a clean
  // run makes (the fewer of two); a run over a spool already partly
  // delivered makes fewer, so its kill is drawn from its share.
  long cleanSteps = 1L << 40;
  for (int clean = 0; clean < 2; ++clean) {
    AttachedSpool spool(300);
    Progress progress(spool.outmsg(), spool.inmsg());
    auto [code, steps] = progress.run(spool.run(), 0);
    ASSERT_EQ(code, 0);
    cleanSteps = std::min(cleanSteps, steps);
  }
  ASSERT_GT(cleanSteps, 300);
  for (int round = 0; round < 4; ++round) {
    AttachedSpool spool(300);
    Progress progress(spool.outmsg(), spool.inmsg());
    Taken taken;
    for (int k = 0; k < 6 && !spool.outmsgEmpty(); ++k) {
      const long left = static_cast<long>(listDir(spool.outmsg()).size());
      std::uniform_int_distribution<long> at(1, std::max(2L, cleanSteps * left / spool.count()));
      ++kills;
      if (progress.run(spool.run(), at(random)).first == 128 + SIGKILL) ++landed;
      spool.take(taken);
    }
    for (auto& [name, times] : taken.messages) takenBetween += times;
    auto last = testing::runProgram(spool.run());
    EXPECT_EQ(last.exitCode, 0) << last.err;
    spool.take(taken);
    EXPECT_TRUE(spool.outmsgEmpty());

    for (int i = 0; i < spool.count(); ++i) {
      std::string name = std::string("M").append(std::to_string(i));
      int times = taken.times(name);
      twice += times > 1;
      lost += times == 0;
      if (!spool.attaches(i)) continue;
      int copies = taken.copies(name);
      parcelsTwice += copies > 1;
      parcelsLost += copies == 0;
      leftBehind += spool.attachedLeft(i);
    }
    torn += taken.torn + taken.withoutParcel;
    if (example.empty()) example = taken.firstProblem;
  }
  // The kills must have hit runs at work, some after a delivery, or the test
  // proves nothing.
  EXPECT_GT(landed, kills / 2);
  EXPECT_GT(takenBetween, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(parcelsLost, 0);
  EXPECT_EQ(torn, 0) << example;
  EXPECT_EQ(twice, 0) << "messages taken twice over " << kills << " kills";
  EXPECT_EQ(parcelsTwice, 0) << "attached files taken twice";
  EXPECT_EQ(leftBehind, 0) << "attached files left at their old place";
}

}  // namespace
}  // namespace loopbak
