// The spool through the eyes of a DOS BBS: Debian's DOSBox with the spool's
// drive as C:, DOS's own DIR and COPY *.*, before and after a run.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "support/dos_box.h"
#include "support/fault_injection.h"
#include "support/in_process_run.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

// The names of the files (not directories) that DIR lists.
std::set<std::string> filesListed(const std::vector<DosEntry>& entries) {
  std::set<std::string> names;
  for (const DosEntry& entry : entries) {
    if (!entry.directory) names.insert(entry.name);
  }
  return names;
}

// The value of a header line `label` in a message, "" when it has none.
std::string headerValue(const std::string& message, const std::string& label) {
  const size_t at = message.find("\r\n" + label);
  if (at == std::string::npos) return "";
  const size_t from = at + 2 + label.size();
  return message.substr(from, message.find("\r\n", from) - from);
}

// Messages that DOS writes into OUTMSG are delivered; afterwards DOS finds in
// INMSG only whole messages, in OUTMSG nothing, in PARCEL only the file a
// message names, and no lock file anywhere (the old layout's included).
TEST(DosView, AfterARunDosFindsOnlyMailWhereTheBbsLooks) {
  if (std::optional<std::string> why = DosBox::unavailable()) GTEST_SKIP() << *why;
  ScopedTempDir drive;
  for (const char* d : {"MAIL", "MAIL/OUTMSG", "MAIL/INMSG", "MAIL/INMSG/PARCEL", "BBS"}) {
    ASSERT_EQ(mkdir((drive / d).c_str(), 0755), 0);
  }
  // Left by a run of the earlier layout.
  writeFile(drive / "MAIL/OUTMSG/.loopbak.lock", "");
  writeFile(drive / "MAIL/INMSG/.loopbak.lock", "");
  DosBox dos(drive.path());
  ASSERT_TRUE(dos.run({
      "echo SMF-70>c:\\mail\\outmsg\\A0001.MSG",
      "echo To: @SMITH>>c:\\mail\\outmsg\\A0001.MSG",
      "echo From: MBBS@BBSGATE {MBBS: SYSOP}>>c:\\mail\\outmsg\\A0001.MSG",
      "echo Attachment-name: C:\\BBS\\REPORT.TXT>>c:\\mail\\outmsg\\A0001.MSG",
      "echo.>>c:\\mail\\outmsg\\A0001.MSG",
      "echo Hello.>>c:\\mail\\outmsg\\A0001.MSG",
      "echo To: @JONES>c:\\mail\\outmsg\\A0002.MSG",
      "echo.>>c:\\mail\\outmsg\\A0002.MSG",
      "echo No attachment.>>c:\\mail\\outmsg\\A0002.MSG",
      "echo the report>c:\\bbs\\report.txt",
  })) << dos.lastOutput();

  // Before: the BBS's messages, and the old lock files taken for mail.
  const std::vector<DosEntry> outBefore = dos.dir("MAIL\\OUTMSG");
  EXPECT_EQ(filesListed(outBefore),
            (std::set<std::string>{"A0001.MSG", "A0002.MSG", "LOOPBA~1.LOC"}))
      << dos.lastOutput();
  EXPECT_EQ(filesListed(dos.dir("MAIL\\INMSG")), std::set<std::string>{"LOOPBA~1.LOC"})
      << dos.lastOutput();

  RunOptions options;
  options.args = {"C:\\MAIL\\OUTMSG", "C:\\MAIL\\INMSG\\", "BBSGATE"};
  options.env = {{"LOOPBAK_DRIVE_C", drive.path()}};
  RunResult result = runProgram(options);
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");

  // After: DIR of each directory, then what COPY *.* takes from it.
  const std::vector<DosEntry> inmsg = dos.dir("MAIL\\INMSG");
  EXPECT_EQ(filesListed(inmsg), (std::set<std::string>{"A0001.MSG", "A0002.MSG"}))
      << dos.lastOutput();
  for (const DosEntry& entry : inmsg) {
    if (entry.directory) continue;
    EXPECT_EQ(entry.size,
              static_cast<long long>(readFile(drive / ("MAIL/INMSG/" + entry.name)).size()))
        << entry.name;
  }
  EXPECT_TRUE(filesListed(dos.dir("MAIL\\OUTMSG")).empty()) << dos.lastOutput();
  EXPECT_EQ(filesListed(dos.dir("MAIL\\INMSG\\PARCEL")), std::set<std::string>{"A0001.MSG"})
      << dos.lastOutput();

  const std::map<std::string, std::string> taken = dos.copyAll("MAIL\\INMSG");
  ASSERT_EQ(taken.size(), 2u);
  for (const auto& [name, bytes] : taken) {
    SCOPED_TRACE(name);
    EXPECT_EQ(bytes, readFile(drive / ("MAIL/INMSG/" + name))) << "whole, as delivered";
    EXPECT_EQ(bytes.rfind("NDN: Y\r\n", 0), 0u);
  }
  const std::string& first = taken.at("A0001.MSG");
  EXPECT_EQ(headerValue(first, "To: "), "{MBBS: SMITH}");
  EXPECT_EQ(headerValue(first, "From: "), "@SYSOP");
  EXPECT_NE(first.find("\r\n\r\nHello.\r\n"), std::string::npos);
  EXPECT_NE(taken.at("A0002.MSG").find("\r\n\r\nNo attachment.\r\n"), std::string::npos);
  EXPECT_TRUE(dos.copyAll("MAIL\\OUTMSG").empty());

  // DOS reads the parcel file back by the name the message gives.
  const std::string attachment = headerValue(first, "Attachment: ");
  EXPECT_EQ(attachment, "A0001.MSG");
  const std::map<std::string, std::string> parcel = dos.copyAll("MAIL\\INMSG\\PARCEL");
  EXPECT_EQ(parcel, (std::map<std::string, std::string>{{attachment, "the report\r\n"}}));
}

// A spool on drive C: with the BBS's three messages in OUTMSG, the first and
// the last with an attached file.
struct DosSpool {
  DosSpool() {
    for (const char* d : {"MAIL", "MAIL/OUTMSG", "MAIL/INMSG", "MAIL/INMSG/PARCEL", "BBS"}) {
      EXPECT_EQ(mkdir((drive / d).c_str(), 0755), 0);
    }
    for (const auto& [name, attached] : kMessages) {
      std::string text = "To: @SMITH\r\nFrom: MBBS@BBSGATE {MBBS: SYSOP}\r\n";
      if (!attached.empty()) {
        writeFile(drive / ("BBS/" + attached), "report for " + name + "\r\n");
        text += "Attachment-name: C:\\BBS\\" + attached + "\r\n";
      }
      writeFile(drive / ("MAIL/OUTMSG/" + name), text + "\r\nHello from " + name + ".\r\n");
    }
  }
  std::vector<std::string> args() const {
    return {"C:\\MAIL\\OUTMSG", "C:\\MAIL\\INMSG\\", "BBSGATE"};
  }

  // Each message and the file it carries, if any.
  inline static const std::map<std::string, std::string> kMessages = {
      {"A0001.MSG", "R1.TXT"}, {"A0002.MSG", ""}, {"A0003.MSG", "R3.TXT"}};
  ScopedTempDir drive;
};

// What DOS finds in the three directories, by COPY *.* of INMSG (names and
// bytes) and DIR of OUTMSG and PARCEL.
struct DosLook {
  std::map<std::string, std::string> inmsg;
  std::set<std::string> outmsg, parcel;
};

DosLook lookThroughDos(DosBox& dos) {
  DosLook look;
  look.inmsg = dos.copyAll("MAIL\\INMSG");
  look.outmsg = filesListed(dos.dir("MAIL\\OUTMSG"));
  look.parcel = filesListed(dos.dir("MAIL\\INMSG\\PARCEL"));
  return look;
}

// Whatever a run left: INMSG holds only whole messages, each as an
// uninterrupted run delivers it (`whole`); OUTMSG only the BBS's messages;
// PARCEL only files that a message names (one delivered, or one still in
// OUTMSG, whose parcel file is published before it), with their bytes.
void expectOnlyMail(const DosLook& look, const std::map<std::string, std::string>& whole,
                    const std::string& drive) {
  for (const auto& [name, bytes] : look.inmsg) {
    ASSERT_EQ(whole.count(name), 1u) << name << " is no message";
    EXPECT_EQ(bytes, whole.at(name)) << name << " is not whole";
  }
  for (const std::string& name : look.outmsg) {
    EXPECT_EQ(DosSpool::kMessages.count(name), 1u) << name << " is not the BBS's";
  }
  for (const std::string& name : look.parcel) {
    const bool named =
        (look.inmsg.count(name) != 0 && headerValue(look.inmsg.at(name), "Attachment: ") == name) ||
        (look.outmsg.count(name) != 0 && !DosSpool::kMessages.at(name).empty());
    EXPECT_TRUE(named) << name << " in PARCEL is named by no message";
    if (DosSpool::kMessages.count(name) != 0 && !DosSpool::kMessages.at(name).empty()) {
      EXPECT_EQ(readFile(drive + "/MAIL/INMSG/PARCEL/" + name), "report for " + name + "\r\n");
    }
  }
}

// A run killed at chosen calls, one message to a group, then the next run:
// at each point DOS finds only mail where the BBS looks, and once the next
// run has recovered, every message once, whole, and its parcel file.
TEST(DosView, AtEveryKillPointAndAfterTheRecoveryDosFindsOnlyMail) {
  if (std::optional<std::string> why = DosBox::unavailable()) GTEST_SKIP() << *why;
  // What an uninterrupted run delivers.
  std::map<std::string, std::string> whole;
  {
    DosSpool spool;
    RunOptions options;
    options.args = spool.args();
    options.env = {{"LOOPBAK_DRIVE_C", spool.drive.path()}};
    ASSERT_EQ(runProgram(options).exitCode, 0);
    for (const auto& [name, attached] : DosSpool::kMessages) {
      whole[name] = readFile(spool.drive / ("MAIL/INMSG/" + name));
    }
  }
  struct KillPoint {
    const char* name;
    sys::Call call;
    const char* path;  // a piece of the call's path
    int nth;           // the nth such call
  };
  for (const KillPoint& k : {
           KillPoint{"staging the first inbound file", sys::Call::kOpen, "/.loopbak/.loopbak-", 1},
           KillPoint{"publishing the first parcel file", sys::Call::kRename, "/PARCEL/", 1},
           KillPoint{"publishing the first message", sys::Call::kRename, "/INMSG/A", 1},
           KillPoint{"deleting the first source", sys::Call::kUnlink, "/OUTMSG/", 1},
           KillPoint{"publishing the third message", sys::Call::kRename, "/INMSG/A", 3},
       }) {
    SCOPED_TRACE(k.name);
    DosSpool spool;
    const pid_t child = fork();
    if (child == 0) {
      setenv("LOOPBAK_DRIVE_C", spool.drive.path().c_str(), 1);
      int seen = 0;
      sys::armFault({k.call, 0, 0}, [&] {
        if (sys::callTrace().back().find(k.path) != std::string::npos && ++seen == k.nth) _exit(99);
      });
      InProcessRun run;
      run.groupSize = 1;
      run.run(spool.args());
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 99) << "killed where it should be";
    DosBox dos(spool.drive.path());
    const DosLook killed = lookThroughDos(dos);
    expectOnlyMail(killed, whole, spool.drive.path());

    RunOptions options;
    options.args = spool.args();
    options.env = {{"LOOPBAK_DRIVE_C", spool.drive.path()}};
    RunResult recovery = runProgram(options);
    ASSERT_EQ(recovery.exitCode, 0) << recovery.err;
    const DosLook recovered = lookThroughDos(dos);
    expectOnlyMail(recovered, whole, spool.drive.path());
    EXPECT_EQ(recovered.inmsg, whole) << "every message once, whole";
    EXPECT_TRUE(recovered.outmsg.empty());
    EXPECT_EQ(recovered.parcel, (std::set<std::string>{"A0001.MSG", "A0003.MSG"}));
  }
}

// What the manual tells the sysop: DOSBox keeps what it has listed, so a
// message delivered while it runs is neither listed nor copied until
// RESCAN, and then it is listed.
TEST(DosView, AMessageDeliveredWhileDosboxRunsIsListedOnlyAfterRescan) {
  if (std::optional<std::string> why = DosBox::unavailable()) GTEST_SKIP() << *why;
  DosSpool spool;
  for (const auto& [name, attached] : DosSpool::kMessages) {
    if (name != "A0002.MSG") unlink((spool.drive / ("MAIL/OUTMSG/" + name)).c_str());
  }
  DosBox dos(spool.drive.path());
  ASSERT_EQ(mkdir((dos.driveD() + "/IMPORT").c_str(), 0755), 0);
  bool ended = false;
  std::atomic<bool> finished = false;
  std::thread bbs([&] {
    ended =
        dos.run({"dir c:\\mail\\inmsg > d:\\before.txt", ":wait", "d:", "rescan",
                 "if not exist d:\\go.txt goto wait", "c:", "dir c:\\mail\\inmsg > d:\\cached.txt",
                 "copy c:\\mail\\inmsg\\*.* d:\\import > d:\\copied.txt", "rescan",
                 "dir c:\\mail\\inmsg > d:\\after.txt"});
    finished = true;
  });
  // The run delivers once DOSBox has listed INMSG; DOSBox ends within its
  // time limit whatever happens.
  const std::string before = dos.driveD() + "/BEFORE.TXT";
  while (!exists(before) && !finished) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  RunOptions options;
  options.args = spool.args();
  options.env = {{"LOOPBAK_DRIVE_C", spool.drive.path()}};
  const RunResult result = runProgram(options);
  writeFile(dos.driveD() + "/GO.TXT", "");
  bbs.join();
  ASSERT_TRUE(ended) << dos.lastOutput();
  ASSERT_EQ(result.exitCode, 0) << result.err;
  ASSERT_TRUE(exists(spool.drive / "MAIL/INMSG/A0002.MSG"));
  EXPECT_EQ(readFile(before).find("A0002"), std::string::npos);
  EXPECT_EQ(readFile(dos.driveD() + "/CACHED.TXT").find("A0002"), std::string::npos)
      << "listed before RESCAN";
  EXPECT_FALSE(exists(dos.driveD() + "/IMPORT/A0002.MSG")) << "copied before RESCAN";
  EXPECT_NE(readFile(dos.driveD() + "/COPIED.TXT").find("0 File(s) copied"), std::string::npos);
  EXPECT_NE(readFile(dos.driveD() + "/AFTER.TXT").find("A0002    MSG"), std::string::npos)
      << readFile(dos.driveD() + "/AFTER.TXT");
}

}  // namespace
}  // namespace loopbak::testing
