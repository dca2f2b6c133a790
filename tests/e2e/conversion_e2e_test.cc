// The built program converting real spools: what lands in INMSG, what stays
// in OUTMSG, and what the run says on standard error and to the system log.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>
#include <ctime>

#include "support/file_times.h"
#include "support/other_process_lock.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak::testing {
namespace {

// A drive C holding MAIL\OUTMSG, MAIL\INMSG\PARCEL and BBS\, the layout a BBS
// in a DOS emulator sees.
class DosDrive {
 public:
  // mkdir makes one level at a time, so each parent is listed before its children.
  DosDrive() {
    for (auto d : {"c", "c/MAIL", "c/MAIL/OUTMSG", "c/MAIL/INMSG", "c/MAIL/INMSG/parcel", "c/BBS"})
      mkdir((dir_ / d).c_str(), 0777);
  }
  // Gives the host file for a path below C:, written with forward slashes. Nothing here folds
  // case, so the test has to spell names as they are on the host.
  std::string host(std::string_view path) const { return dir_ / ("c/" + std::string(path)); }
  // The environment is taken by value so the drive mapping can be added to whatever the test
  // passes. OUTMSG is named in capitals and INMSG in small letters with a trailing backslash,
  // though both lie under MAIL on the host, so each run also exercises the case-blind lookup of
  // DOS paths.
  RunResult run(std::map<std::string, std::string> env = {}) const {
    env["LOOPBAK_DRIVE_C"] = dir_ / "c";
    return runProgram({{"C:\\MAIL\\OUTMSG", "c:\\mail\\inmsg\\", "bbsgate"}, env, "", 60});
  }
  const ScopedTempDir& dir() const { return dir_; }

 private:
  ScopedTempDir dir_;
};

// Two messages go through one run: the attachment of A0001 can be moved, that of A0002 does not
// exist. Both are delivered and the run still ends with status 0; only the notice, the kept source
// and standard error tell them apart.
TEST(ConversionEndToEnd, WorkedExampleThroughADosDrive) {
  DosDrive drive;
  // The BBS writes names in capitals; the host file may differ in case.
  writeFile(drive.host("BBS/report.txt"), "the report\r\n");
  writeFile(drive.host("MAIL/OUTMSG/A0001.MSG"),
            crlf({"SMF-70", "MCB-Type: 1", "MCB-options: NYYNPNP", "To: @SMITH",
                  "From: MBBS@BBSGATE {MBBS: SYSOP}", "Attachment-name: C:\\BBS\\REPORT.TXT", "",
                  "Hello."}));
  // Must follow the write, which would set the modification time to now. The Date line expected
  // below comes from this time: 5 March 1995, 09:07:04 gives "03-05-1995 at 09:07:04".
  ASSERT_TRUE(setModified(drive.host("MAIL/OUTMSG/A0001.MSG"), localTime(1995, 3, 5, 9, 7, 4)));
  writeFile(drive.host("MAIL/OUTMSG/A0002.MSG"),
            crlf({"From: MBBS@BBSGATE {MBBS: JONES@SALES}", "Attachment-name: C:\\BBS\\GONE.TXT",
                  "100%! pay ~65 now"}));

  RunResult result = drive.run();
  EXPECT_EQ(result.exitCode, 0);
  // The Attachment line carries the message's own name, A0001.MSG, not REPORT.TXT, because the
  // parcel file is stored under that name. The gate is given as bbsgate and written as BBSGATE in
  // the From line, yet the sender still becomes @SYSOP.
  EXPECT_EQ(readFile(drive.host("MAIL/INMSG/A0001.MSG")),
            crlf({"NDN: Y", "Date: 03-05-1995 at 09:07:04", "Type: 1", "RRN: Y",
                  "To: {MBBS: SMITH}", "From: @SYSOP", "Attachment: A0001.MSG", "", "Hello."}));
  EXPECT_EQ(readFile(drive.host("MAIL/INMSG/parcel/A0001.MSG")), "the report\r\n");
  // The attachment is moved, not copied, so its old place must be empty, and the delivered message
  // must be gone from OUTMSG.
  EXPECT_FALSE(exists(drive.host("BBS/report.txt")));
  EXPECT_FALSE(exists(drive.host("MAIL/OUTMSG/A0001.MSG")));

  // The failed attachment: the notice names the paths as the BBS wrote them.
  EXPECT_EQ(readFile(drive.host("MAIL/INMSG/A0002.MSG")),
            crlf({"NDN: Y", "From: JONES@SALES"}) +
                attachmentNotice("C:\\BBS\\GONE.TXT", "C:\\MAIL\\OUTMSG\\A0002.MSG") +
                crlf({"100%! pay ~65 now"}));
  // The source stays although its text was delivered with a notice, because it is what lets a
  // later run try the attachment again.
  EXPECT_TRUE(exists(drive.host("MAIL/OUTMSG/A0002.MSG")));
  EXPECT_EQ(result.err,
            "loopbak: C:\\MAIL\\OUTMSG\\A0002.MSG: attachment C:\\BBS\\GONE.TXT not moved: "
            "No such file or directory\n"
            "loopbak: C:\\MAIL\\OUTMSG: 1 message was delivered with a notice and stays in OUTMSG "
            "to try its attachment again: every run delivers it again until the attachment can be "
            "moved or the message is removed from OUTMSG\n");
  // The message kept for a retry counts as processed too, so the total is 2 and not 1.
  EXPECT_NE(result.out.find("2 file(s) processed"), std::string::npos) << result.out;
}

// A.MSG and a.msg are two files on the host but one name to DOS, so delivering both would let the
// second overwrite the first before the BBS has read it.
TEST(ConversionEndToEnd, TwoNamesForOneDosInboundFileDeliverOneAtATime) {
  DosDrive drive;
  // An inbound file from before the run does not block delivery: its text is replaced below. Only
  // a file that this same run has delivered makes the other message wait.
  writeFile(drive.host("MAIL/INMSG/A.MSG"), "read by the BBS already");
  writeFile(drive.host("MAIL/OUTMSG/A.MSG"), "upper\r\n");
  writeFile(drive.host("MAIL/OUTMSG/a.msg"), "lower\r\n");
  RunResult result = drive.run();
  EXPECT_EQ(result.exitCode, 0);
  // Whichever came first is delivered; the other waits instead of replacing it.
  std::vector<std::string> waiting = listDir(drive.host("MAIL/OUTMSG"));
  // Fatal on failure, because waiting[0] is read next.
  ASSERT_EQ(waiting.size(), 1u);
  // The name still in OUTMSG tells which message lost: if a.msg waits, A.MSG was delivered and its
  // text is "upper".
  std::string delivered = waiting[0] == "a.msg" ? "upper" : "lower";
  // Whichever message won, it lands under the existing host name A.MSG, so no second file
  // differing only in case appears in INMSG.
  EXPECT_EQ(readFile(drive.host("MAIL/INMSG/A.MSG")), "NDN: Y\r\n" + delivered + "\r\n");
  EXPECT_EQ(result.err, "loopbak: C:\\MAIL\\OUTMSG\\" + waiting[0] + ": create c:\\mail\\inmsg\\" +
                            waiting[0] +
                            ": another message of this run goes to that inbound file\n");
}

TEST(ConversionEndToEnd, ControlBytesOfNamesNeverReachTheTerminal) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  // An escape sequence stands in the file's name and another in the attachment path, since
  // diagnostics quote both.
  writeFile(dir / "outmsg/Z\x1b[2J", crlf({"Attachment-name: /none/\x1b]0;x\x07"}));
  // C1 controls: CSI as a byte of its own and as UTF-8 (U+009B); U+201B holds 0x9B as text.
  const std::string c1Name = std::string("Y\x9b") + "2J\xc2\x9b" + "2J\xe2\x80\x9b";
  // The literal is split before "0m" because a hex escape takes in every hex digit after it:
  // written together, \x9b0 would be read as one escape.
  writeFile(dir / ("outmsg/" + c1Name),
            crlf({std::string("Attachment-name: /none/\xc2\x9b") + "0m"}));
  RunResult result = runProgram({{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60});
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Z\\x1b[2J: attachment /none/\\x1b]0;x\\x07 not moved"),
            std::string::npos)
      << result.err;
  // The lone 0x9B and the pair C2 9B come out as visible escapes, while E2 80 9B is an ordinary
  // character and keeps its bytes. Escaping every 0x9B byte would spoil such text, so standard
  // error cannot simply be searched for that byte.
  EXPECT_NE(result.err.find("Y\\x9b2J\\xc2\\x9b2J\xe2\x80\x9b: attachment /none/\\xc2\\x9b0m"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.out.find('\x9b'), std::string::npos) << result.out;
}

TEST(ConversionEndToEnd, MessageAboveTheFileSizeLimitStaysAndTheOthersGo) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  writeFile(dir / "outmsg/M1", crlf({"To: @U1", "", "small"}));
  const std::string big = crlf({"To: @U2", "", std::string(64 * 1024, 'x')});
  writeFile(dir / "outmsg/M2", big);
  writeFile(dir / "outmsg/M3", crlf({"To: @U3", "", "small"}));
  RunOptions options{{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60};
  // The 64 KB body of M2 is four times this limit, while M1 and M3 are far below it. M3 shows that
  // the run goes on after the failure.
  options.fileSizeLimit = 16 * 1024;
  RunResult result = runProgram(options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(listDir(dir / "outmsg"), std::vector<std::string>{"M2"});
  EXPECT_EQ(readFile(dir / "outmsg/M2"), big);
  // The exact list also proves that no partly written M2 is left in INMSG.
  EXPECT_EQ(listDir(dir / "inmsg"), (std::vector<std::string>{"M1", "M3", "parcel"}));
  std::vector<std::string> said = lines(result.err);
  ASSERT_EQ(said.size(), 1u) << result.err;
  // rfind with position 0 looks only at the start of the string, so this is a test for a prefix.
  EXPECT_EQ(said[0].rfind("loopbak: " + (dir / "outmsg/M2") + ": ", 0), 0u) << said[0];
  EXPECT_NE(said[0].find(": File too large"), std::string::npos) << said[0];
}

// A writer that holds its message open and pauses, with a lock taken after
// creating the file or with none, gets nothing delivered and nothing
// deleted; the next run after it closes the file delivers the message whole.
TEST(ConversionEndToEnd, MessageThatAWriterHoldsOpenWaitsForTheNextRun) {
  for (LockKind kind :
       {LockKind::kOpenForWriting, LockKind::kPosixWrite, LockKind::kFlockExclusive}) {
    SCOPED_TRACE(testing::lockName(kind));
    Spool spool;
    const ScopedTempDir& dir = spool.dir;
    writeFile(dir / "outmsg/HALF", "To: @X\r\nthe first ha");
    writeFile(dir / "outmsg/DONE", "To: @Y\r\n");
    RunOptions options{{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60};
    {
      // The inner scope bounds the writer's hold on the file: it must last through the first run
      // and be over before the second one starts.
      OtherProcessLock writer(dir / "outmsg/HALF", kind);
      ASSERT_TRUE(writer.locked());
      RunResult result = runProgram(options);
      EXPECT_EQ(result.exitCode, 0);
      EXPECT_EQ(readFile(dir / "inmsg/DONE"), "NDN: Y\r\nTo: {MBBS: Y}\r\n");
      EXPECT_EQ(readFile(dir / "outmsg/HALF"), "To: @X\r\nthe first ha");
      EXPECT_FALSE(exists(dir / "inmsg/HALF"));
      // Only DONE is counted; a message that waits for its writer is not processed.
      EXPECT_NE(result.out.find("1 file(s) processed"), std::string::npos) << result.out;
      EXPECT_EQ(result.err,
                "loopbak: " + dir / "outmsg/HALF" + ": open: another program is writing it\n");
      // The text is completed while the writer still holds the file, so the next run meets a whole
      // message that nobody has open.
      writeFile(dir / "outmsg/HALF", "To: @X\r\nthe first half\r\n");
    }
    RunResult next = runProgram(options);
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(readFile(dir / "inmsg/HALF"), "NDN: Y\r\nTo: {MBBS: X}\r\nthe first half\r\n");
  }
}

TEST(ConversionEndToEnd, AttachmentLineSmuggledBehindABareCrMovesNothing) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  writeFile(dir / "secret", "root only");
  // The CR after "hi" has no LF, so a reader that splits only at CRLF sees one Subject line, while
  // one that also splits at a bare CR sees an Attachment-name line of its own.
  writeFile(dir / "outmsg/M",
            "To: @X\r\nSubject: hi\rAttachment-name: " + dir / "secret" + "\r\n\r\nbody\r\n");
  RunResult result = runProgram({{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(readFile(dir / "secret"), "root only");
  EXPECT_TRUE(listDir(dir / "inmsg/parcel").empty());
  // The bare CR is delivered as CRLF, so the hidden text does become a line, but it keeps its old
  // label and is not turned into an Attachment line that the BBS would follow.
  EXPECT_EQ(readFile(dir / "inmsg/M"),
            "NDN: Y\r\nTo: {MBBS: X}\r\nSubject: hi\r\nAttachment-name: " + dir / "secret" +
                "\r\n\r\nbody\r\n");
  EXPECT_EQ(result.err, "loopbak: " + dir / "outmsg/M" + ": attachment " + dir / "secret" +
                            " not moved: the line follows a bare CR inside another line\n");
}

TEST(ConversionEndToEnd, ReadOnlyInboundFileIsKeptAndTheMessageStays) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  writeFile(dir / "outmsg/M1", "new\r\n");
  writeFile(dir / "inmsg/M1", "old");
  // The mode of a file does not stop a rename over it, which needs write permission on the
  // directory only. The expected refusal therefore has to come from respecting the file's own
  // mode.
  chmod((dir / "inmsg/M1").c_str(), 0444);
  RunResult result = runProgram({{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(readFile(dir / "inmsg/M1"), "old");
  EXPECT_EQ(readFile(dir / "outmsg/M1"), "new\r\n");
  EXPECT_EQ(result.err, "loopbak: " + dir / "outmsg/M1" + ": create " + dir / "inmsg/M1" +
                            ": Permission denied\n");
  EXPECT_NE(result.out.find("0 file(s) processed"), std::string::npos) << result.out;
}

// A delivered message that cannot be deleted is delivered again by every
// run, each saying so, until the sysop makes it writable.
TEST(ConversionEndToEnd, ReadOnlyMessageIsDeliveredAgainUntilItIsWritable) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  writeFile(dir / "outmsg/M1", "To: @U1\r\nbody\r\n");
  // Deleting a file likewise depends on the directory's permissions, not on the file's mode, so
  // keeping M1 is a choice of the program and not a failure of unlink.
  chmod((dir / "outmsg/M1").c_str(), 0444);
  const std::string said =
      "loopbak: " + dir / "outmsg/M1" + ": delivered, not deleted: the file is read-only\n" +
      "loopbak: " + dir / "outmsg" +
      ": 1 read-only message was delivered and stays in OUTMSG: every run delivers it again "
      "until it is made writable (chmod u+w) or removed\n";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Without this, the file left by the first run would satisfy the check below even if the
    // second run delivered nothing.
    unlink((dir / "inmsg/M1").c_str());  // the BBS has read it
    RunResult result = runProgram({{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(dir / "inmsg/M1"), "NDN: Y\r\nTo: {MBBS: U1}\r\nbody\r\n");
    EXPECT_TRUE(exists(dir / "outmsg/M1"));
    // Said once: the next run, from cron a few minutes on, mails nothing.
    EXPECT_EQ(result.err, run == 1 ? said : "");
  }
  chmod((dir / "outmsg/M1").c_str(), 0644);
  // INMSG still holds the copy from the second run. This run ends the cycle: with M1 writable, the
  // source is deleted and nothing is reported.
  RunResult result = runProgram({{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60});
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(exists(dir / "outmsg/M1"));
}

TEST(ConversionEndToEnd, ThousandthFileIsCountedWithAComma) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  // 1,000 is the smallest count that needs a separator.
  for (int i = 0; i < 1000; ++i) writeFile(dir / ("outmsg/M" + std::to_string(i)), "x\r\n");
  RunResult result = runProgram({{dir / "outmsg", dir / "inmsg", "g"}, {}, "", 60});
  EXPECT_EQ(result.exitCode, 0);
  // The newlines on both sides make sure the count is the whole line and not the tail of a longer
  // number.
  EXPECT_NE(result.out.find("\n1,000 file(s) processed\n"), std::string::npos) << result.out;
  EXPECT_TRUE(listDir(dir / "outmsg").empty());
}

// Receives the program's log lines on a socket of the test's own.
class LogListener {
 public:
  explicit LogListener(std::string path) : path_(std::move(path)) {
    // A datagram socket keeps the boundaries between messages, so one recv gives exactly one log
    // line.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and the copy stops one byte short of the field, so the path always
    // ends in a NUL.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // Binding creates the socket's name in the file system, which the program needs in order to
    // send. The outcome is kept for the test to assert, as a constructor cannot use ASSERT itself.
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~LogListener() { close(fd_); }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }
  // Every line waiting on the socket.
  std::vector<std::string> lines() {
    std::vector<std::string> result;
    char buffer[4096];
    // Signed, because recv gives -1 once nothing is waiting, and that ends the loop instead of
    // blocking the test.
    ssize_t n;
    while ((n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) result.emplace_back(buffer, n);
    return result;
  }

 private:
  std::string path_;
  int fd_;
  bool bound_ = false;
};

TEST(ConversionEndToEnd, SystemLogGetsTheSummaryAndEveryKeptMessage) {
  DosDrive drive;
  writeFile(drive.host("MAIL/OUTMSG/A1"), crlf({"Attachment-name: C:\\BBS\\NONE"}));
  writeFile(drive.host("MAIL/OUTMSG/A2"), crlf({"Hello"}));
  // The listener must be bound before the run starts; datagrams then queue on the socket and can
  // be read after the program has ended.
  LogListener log(drive.dir() / "log");
  ASSERT_TRUE(log.bound());
  RunResult result = drive.run({{"LOOPBAK_SYSLOG_SOCKET", log.path()}});
  EXPECT_EQ(result.exitCode, 0);
  std::vector<std::string> lines = log.lines();
  // One summary, one diagnostic for A1 and one retry line; A2 went through cleanly and gets no
  // line of its own.
  ASSERT_EQ(lines.size(), 3u) << result.err;
  // Mail facility (2): 2 * 8 + informational 6, or + warning 4.
  EXPECT_EQ(lines[0].rfind("<22>", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" loopbak["), std::string::npos) << lines[0];
  // The three counts do not overlap: A2 is the one delivered, A1 the one kept, and together they
  // make up the spool's two messages.
  EXPECT_NE(lines[0].find("]: run ended: 1 delivered, 1 delivered and kept for a retry, "
                          "0 not delivered, exit status 0"),
            std::string::npos)
      << lines[0];
  std::string diagnostic =
      "C:\\MAIL\\OUTMSG\\A1: attachment C:\\BBS\\NONE not moved: "
      "No such file or directory";
  EXPECT_EQ(lines[1].rfind("<20>", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("]: " + diagnostic), std::string::npos) << lines[1];
  std::string retry = "C:\\MAIL\\OUTMSG: 1 message was delivered with a notice";
  EXPECT_NE(lines[2].find("]: " + retry), std::string::npos) << lines[2];
  // Standard error carries the same two texts in the same order, each with the program's name in
  // front, but not the summary.
  EXPECT_EQ(result.err.rfind("loopbak: " + diagnostic + "\nloopbak: " + retry, 0), 0u)
      << result.err;
}

TEST(ConversionEndToEnd, RunsWhenNoLogDaemonListens) {
  DosDrive drive;
  writeFile(drive.host("MAIL/OUTMSG/A1"), crlf({"Hello"}));
  // Nothing is bound to this path, so sending to it fails. Logging is optional: the message must
  // still be delivered and the failure must not show on standard error.
  RunResult result = drive.run({{"LOOPBAK_SYSLOG_SOCKET", drive.dir() / "nobody"}});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(exists(drive.host("MAIL/INMSG/A1")));
}

}  // namespace
}  // namespace loopbak::testing
