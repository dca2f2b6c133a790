#include "convert/conversion.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>

#include "console/progress_screen.h"
#include "convert/attachment.h"
#include "convert/deletion_record.h"
#include "convert/delivery_group.h"
#include "convert/recovery.h"
#include "support/fault_injection.h"
#include "support/file_times.h"
#include "support/other_process_lock.h"
#include "support/scoped_temp_dir.h"
#include "support/screen_rows.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::crlf;
using testing::exists;
using testing::listDir;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// 5 March 1995, 09:07:04 local time.
time_t workedExampleTime() { return testing::localTime(1995, 3, 5, 9, 7, 4); }

// A spool whose messages the test converts in this process.
struct ConversionSpool : testing::Spool {
  // Runs the conversion over `names` in order; gives the console's grid rows.
  Console run(const std::vector<std::string>& names, std::vector<std::string>* said = nullptr,
              const std::string& gtwnme = "BBSGATE") {
    Console console(80, 25, DisplayKind::kColour);
    ProgressScreen screen(console);
    Diagnostics diagnostics;
    loopbak::Spool directories = loopbak::Spool::forRun(outmsg, inmsg);
    Conversion conversion(directories, gtwnme, screen, diagnostics);
    for (auto& name : names) conversion.pass(outmsg + name);
    conversion.finish();
    if (said) *said = diagnostics.lines();
    return console;
  }
};

// Row `number` of the console, trailing blanks dropped.
std::string row(const Console& console, int number) {
  std::string text = testing::rowText(console.grid(), number);
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// What row 9 shows of a message path from column 25: all of it when it fits
// before the last column, else "..." and its end. The temporary directory's
// path may be of any length.
std::string rowNinePath(const std::string& path) {
  return path.size() <= 55 ? path : "..." + path.substr(path.size() - 52);
}

TEST(Conversion, WorkedExampleByteForByte) {
  ConversionSpool spool;
  std::string report = spool.dir / "files/REPORT.TXT";
  writeFile(report, "figures\r\n");
  ASSERT_TRUE(testing::setModified(report, workedExampleTime() - 86400));
  std::string source = spool.outmsg + "A0001.MSG";
  writeFile(source,
            crlf({"SMF-70", "MCB-Type: 1", "MCB-options: NYYNPNP", "To: @SMITH",
                  "From: MBBS@BBSGATE {MBBS: SYSOP}", "Attachment-name: " + report, "", "Hello."}));
  ASSERT_TRUE(testing::setModified(source, workedExampleTime()));

  std::vector<std::string> diagnostics;
  Console console = spool.run({"A0001.MSG"}, &diagnostics);

  EXPECT_EQ(readFile(spool.inmsg + "A0001.MSG"),
            crlf({"NDN: Y", "Date: 03-05-1995 at 09:07:04", "Type: 1", "RRN: Y",
                  "To: {MBBS: SMITH}", "From: @SYSOP", "Attachment: A0001.MSG", "", "Hello."}));
  EXPECT_EQ(readFile(spool.inmsg + "parcel/A0001.MSG"), "figures\r\n");
  EXPECT_EQ(testing::modifiedTime(spool.inmsg + "parcel/A0001.MSG"), workedExampleTime() - 86400);
  EXPECT_FALSE(exists(report));
  EXPECT_FALSE(exists(source));
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_EQ(row(console, 7), "1 file(s) processed");
  EXPECT_EQ(row(console, 9).substr(24), rowNinePath(source));
}

struct BodyCase {
  const char* name;
  std::string outbound;
  std::string inbound;  // after "NDN: Y" CR LF
};

class BodyTest : public ::testing::TestWithParam<BodyCase> {};

TEST_P(BodyTest, CopiesTheBodyExactly) {
  ConversionSpool spool;
  writeFile(spool.outmsg + "M", GetParam().outbound);
  spool.run({"M"});
  EXPECT_EQ(readFile(spool.inmsg + "M"), "NDN: Y\r\n" + GetParam().inbound);
  EXPECT_FALSE(exists(spool.outmsg + "M"));
}

std::string longLine(size_t size) {
  std::string line;
  for (size_t i = 0; i < size; ++i) line.push_back(static_cast<char>('a' + i % 26));
  return line;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, BodyTest,
    ::testing::Values(
        BodyCase{"Empty", "", ""}, BodyCase{"CtrlZFirst", "\x1ajunk\r\n", ""},
        BodyCase{"NoLastLineEnd", "A\r\nB", "A\r\nB\r\n"},
        BodyCase{"CtrlZStartsALine",
                 "A\r\n\x1a"
                 "B\r\n",
                 "A\r\n"},
        BodyCase{"CtrlZInsideALine",
                 "A\x1a"
                 "B\r\n",
                 "A\x1a"
                 "B\r\n"},
        BodyCase{"DataIsNotExpanded", "100%!\r\npay ~65 now\r\n<red>%1\r\n",
                 "100%!\r\npay ~65 now\r\n<red>%1\r\n"},
        BodyCase{"BareCrLosesNothing", "A\rB\r\n", "A\r\nB\r\n"},
        BodyCase{"LoneLfIsPartOfALine", "A\nB\r\n", "A\nB\r\n"},
        BodyCase{"NulAndHighBytes", std::string("A\0\xff\x80\r\n", 6),
                 std::string("A\0\xff\x80\r\n", 6)},
        BodyCase{"BodyLinesAreRewrittenToo", "Hi\r\nTo: @X\r\nSMF-70 \r\n",
                 "Hi\r\nTo: {MBBS: X}\r\nSMF-70 \r\n"},
        BodyCase{"LineOf100000Bytes", longLine(100000) + "\r\nEnd\r\n",
                 longLine(100000) + "\r\nEnd\r\n"},
        BodyCase{"OverLongHeaderLineIsNotRewritten", "To: @" + longLine(70000) + "\r\n",
                 "To: @" + longLine(70000) + "\r\n"},
        // The end of an over-long line is no line of its own.
        BodyCase{"EndOfAnOverLongLineIsNotRewritten", std::string(65536, 'A') + "To: @X\r\n",
                 std::string(65536, 'A') + "To: @X\r\n"},
        // A Ctrl-Z that a piece boundary puts first is still inside its line.
        BodyCase{"CtrlZAfterAWholePiece", std::string(65536, 'A') + "\x1aTAIL\r\nmore\r\n",
                 std::string(65536, 'A') + "\x1aTAIL\r\nmore\r\n"}),
    [](const auto& info) { return info.param.name; });

TEST(Conversion, MissingFileStampGivesZeroDate) {
  ConversionSpool spool;
  // The stamp of a file before 1980 cannot be represented.
  writeFile(spool.outmsg + "OLD", "SMF-70\r\n");
  ASSERT_TRUE(testing::setModified(spool.outmsg + "OLD", 86400 * 365));
  spool.run({"OLD"});
  EXPECT_EQ(readFile(spool.inmsg + "OLD"), crlf({"NDN: Y", "Date: 00-00-1980 at 00:00:00"}));
}

TEST(Conversion, ReplacesAnInboundFileButKeepsAReadOnlyOne) {
  ConversionSpool spool;
  writeFile(spool.inmsg + "OLD", "stale");
  writeFile(spool.inmsg + "RO", "precious");
  chmod((spool.inmsg + "RO").c_str(), 0444);
  writeFile(spool.outmsg + "OLD", "new\r\n");
  writeFile(spool.outmsg + "RO", "new\r\n");
  std::vector<std::string> diagnostics;
  Console console = spool.run({"OLD", "RO"}, &diagnostics);
  EXPECT_EQ(readFile(spool.inmsg + "OLD"), "NDN: Y\r\nnew\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "RO"), "precious");
  EXPECT_TRUE(exists(spool.outmsg + "RO"));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], spool.outmsg + "RO: create " + spool.inmsg + "RO: Permission denied");
  EXPECT_EQ(row(console, 7), "1 file(s) processed");
}

// An attached file that cannot be moved now may be moved by a later run:
// the inbound file carries the notice in place of the attachment line, the
// file stays where it is, the message stays in OUTMSG to be tried again, and
// the diagnostic says why, then what every run does about it.
TEST(Conversion, AnAttachmentNotMovedWritesTheNoticeAndKeepsTheMessage) {
  struct Case {
    const char* name;
    // Prepares the spool; gives the path as the line names it.
    std::function<std::string(ConversionSpool&)> arrange;
    std::function<std::string(const ConversionSpool&)> reason;
  };
  const std::string file = "files/R.TXT";
  const Case cases[] = {
      {"the file is missing", [](ConversionSpool& s) { return s.dir / "files/GONE.TXT"; },
       [](const ConversionSpool&) { return std::string("No such file or directory"); }},
      {"its drive is not mapped",
       [](ConversionSpool&) {
         setenv("LOOPBAK_DRIVE_C", "", 1);
         return std::string("C:\\BBS\\REPORT.TXT");
       },
       [](const ConversionSpool&) {
         return std::string("drive C: is not mapped (LOOPBAK_DRIVE_C is not set)");
       }},
      {"its drive is mapped to a file",
       [](ConversionSpool& s) {
         writeFile(s.dir / "plain", "x");
         setenv("LOOPBAK_DRIVE_C", (s.dir / "plain").c_str(), 1);
         return std::string("C:\\BBS\\REPORT.TXT");
       },
       [](const ConversionSpool& s) {
         return "drive C: is not mapped (LOOPBAK_DRIVE_C=" + (s.dir / "plain") +
                " is not a directory)";
       }},
      {"no parcel directory",
       [&](ConversionSpool& s) {
         rmdir((s.inmsg + "parcel").c_str());
         return s.dir / file;
       },
       [](const ConversionSpool& s) {
         return "the parcel directory " + s.inmsg + "parcel does not exist";
       }},
      {"a file in place of the parcel directory",
       [&](ConversionSpool& s) {
         rmdir((s.inmsg + "parcel").c_str());
         writeFile(s.inmsg + "parcel", "");
         return s.dir / file;
       },
       [](const ConversionSpool& s) {
         return "the parcel directory " + s.inmsg + "parcel is not a directory";
       }},
      {"a link to another directory in place of the parcel directory",
       [&](ConversionSpool& s) {
         rmdir((s.inmsg + "parcel").c_str());
         EXPECT_EQ(mkdir((s.dir / "elsewhere").c_str(), 0700), 0);
         EXPECT_EQ(symlink((s.dir / "elsewhere").c_str(), (s.inmsg + "parcel").c_str()), 0);
         return s.dir / file;
       },
       [](const ConversionSpool& s) {
         return "the parcel directory " + s.inmsg + "parcel is a symbolic link";
       }},
      // A link is never followed, so it is a file that cannot be opened,
      // whether or not it points to one.
      {"a symbolic link to a file",
       [&](ConversionSpool& s) {
         EXPECT_EQ(symlink("R.TXT", (s.dir / "files/LINK").c_str()), 0);
         return s.dir / "files/LINK";
       },
       [](const ConversionSpool&) { return std::string("it is a symbolic link"); }},
      {"a symbolic link to nothing",
       [&](ConversionSpool& s) {
         EXPECT_EQ(symlink("GONE.TXT", (s.dir / "files/DANGLING").c_str()), 0);
         return s.dir / "files/DANGLING";
       },
       [](const ConversionSpool&) { return std::string("it is a symbolic link to nothing"); }},
      {"the parcel directory is INMSG itself",
       [&](ConversionSpool& s) {
         rmdir((s.inmsg + "parcel").c_str());
         EXPECT_EQ(symlink(".", (s.inmsg + "parcel").c_str()), 0);
         return s.dir / file;
       },
       [](const ConversionSpool&) {
         return std::string("the parcel directory is INMSG or OUTMSG itself");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConversionSpool spool;
    unsetenv("LOOPBAK_DRIVE_c");
    writeFile(spool.dir / file, "data");
    const std::string attached = c.arrange(spool);
    const std::string source = spool.outmsg + "A0001.MSG";
    writeFile(source, crlf({"To: @X", "Attachment-name: " + attached, "Subject: s", "Body"}));
    std::vector<std::string> diagnostics;
    spool.run({"A0001.MSG"}, &diagnostics);
    unsetenv("LOOPBAK_DRIVE_C");
    EXPECT_EQ(readFile(spool.inmsg + "A0001.MSG"), crlf({"NDN: Y", "To: {MBBS: X}"}) +
                                                       testing::attachmentNotice(attached, source) +
                                                       crlf({"Subject: s", "Body"}));
    EXPECT_TRUE(exists(source));
    EXPECT_EQ(readFile(spool.dir / file), "data");
    // Where the parcel directory is one of its own, nothing was left in it.
    struct stat parcel {};
    if (lstat((spool.inmsg + "parcel").c_str(), &parcel) == 0 && S_ISDIR(parcel.st_mode)) {
      EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
    }
    // Nor in the directory a link there leads to.
    if (exists(spool.dir / "elsewhere")) {
      EXPECT_TRUE(listDir(spool.dir / "elsewhere").empty());
    }
    std::string outmsg = spool.outmsg.substr(0, spool.outmsg.size() - 1);
    EXPECT_EQ(diagnostics,
              (std::vector<std::string>{
                  source + ": attachment " + attached + " not moved: " + c.reason(spool),
                  outmsg + ": 1 message was delivered with a notice and stays in OUTMSG to try "
                           "its attachment again: every run delivers it again until the "
                           "attachment can be moved or the message is removed from OUTMSG"}));
  }
}

TEST(Conversion, AttachmentCases) {
  struct Case {
    const char* name;
    bool parcelDir;
    bool readOnlyAttachment;
    bool earlierCopy;
    bool moved;           // the line names the copy
    bool attachmentGone;  // deleted from its old place
  };
  for (const Case& c : {Case{"plain", true, false, false, true, true},
                        Case{"replaces an earlier copy", true, false, true, true, true},
                        Case{"read-only attachment stays", true, true, false, true, false},
                        Case{"no parcel directory", false, false, false, false, false}}) {
    SCOPED_TRACE(c.name);
    ConversionSpool spool;
    if (!c.parcelDir) rmdir((spool.inmsg + "parcel").c_str());
    std::string attached = spool.dir / "files/R.TXT";
    writeFile(attached, "data");
    if (c.readOnlyAttachment) chmod(attached.c_str(), 0444);
    if (c.earlierCopy) writeFile(spool.inmsg + "parcel/M1", "old copy");
    writeFile(spool.outmsg + "M1", crlf({"Attachment-name: " + attached}));
    spool.run({"M1"});
    std::string inbound = readFile(spool.inmsg + "M1");
    EXPECT_EQ(inbound == "NDN: Y\r\nAttachment: M1\r\n", c.moved) << inbound;
    EXPECT_EQ(!exists(attached), c.attachmentGone);
    EXPECT_EQ(exists(spool.outmsg + "M1"), !c.moved);
    if (c.moved) {
      EXPECT_EQ(readFile(spool.inmsg + "parcel/M1"), "data");
    }
  }
}

TEST(Conversion, SecondAttachmentLineMovesNothingAndKeepsNoMessage) {
  ConversionSpool spool;
  std::string first = spool.dir / "files/ONE", second = spool.dir / "files/TWO";
  writeFile(first, "1");
  writeFile(second, "2");
  std::string source = spool.outmsg + "M";
  writeFile(source, crlf({"Attachment-name: " + first, "Attachment-name: " + second}));
  std::vector<std::string> diagnostics;
  spool.run({"M"}, &diagnostics);
  EXPECT_EQ(readFile(spool.inmsg + "M"), "NDN: Y\r\nAttachment: M\r\n" +
                                             attachmentNotice(second, source) +
                                             "--------- MESSAGE ---------\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), "1");
  EXPECT_FALSE(exists(first));
  EXPECT_EQ(readFile(second), "2");
  EXPECT_FALSE(exists(source));
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("attachment " + second + " not moved"), std::string::npos);
}

TEST(Conversion, AttachmentAlreadyAtItsParcelNameIsNotDeleted) {
  ConversionSpool spool;
  std::string parcel = spool.inmsg + "parcel/M";
  writeFile(parcel, "kept");
  writeFile(spool.outmsg + "M", crlf({"Attachment-name: " + parcel}));
  spool.run({"M"});
  EXPECT_EQ(readFile(parcel), "kept");
  EXPECT_EQ(readFile(spool.inmsg + "M"), "NDN: Y\r\nAttachment: M\r\n");
}

TEST(Conversion, AttachmentLineInTheBodyIsText) {
  ConversionSpool spool;
  std::string precious = spool.dir / "files/precious";
  writeFile(precious, "keep me");
  std::string body = crlf({"To: @X", "", "Attachment-name: " + precious, "To: @Y"});
  writeFile(spool.outmsg + "M", body);
  std::vector<std::string> diagnostics;
  spool.run({"M"}, &diagnostics);
  EXPECT_EQ(readFile(spool.inmsg + "M"),
            crlf({"NDN: Y", "To: {MBBS: X}", "", "Attachment-name: " + precious, "To: {MBBS: Y}"}));
  EXPECT_EQ(readFile(precious), "keep me");
  EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
  EXPECT_TRUE(diagnostics.empty());
}

// A header field a user fills in may end in a bare CR, which ends a line:
// what follows it is no header line of its own and moves no file.
TEST(Conversion, AttachmentLineAfterABareCrMovesNothing) {
  struct Case {
    const char* name;
    std::string before;  // the bytes ahead of the attachment line
    bool moved;
  };
  for (const Case& c : {Case{"after a bare CR", "To: @X\r\nSubject: hello\r", false},
                        Case{"after two bare CRs", "Subject: \rX\r", false},
                        Case{"bare CR earlier, CR LF before", "To: @X\rSubject: s\r\n", true},
                        Case{"first line", "", true}}) {
    SCOPED_TRACE(c.name);
    ConversionSpool spool;
    std::string secret = spool.dir / "files/secret";
    writeFile(secret, "private");
    std::string outbound = c.before + "Attachment-name: " + secret + "\r\nbody\r\n";
    writeFile(spool.outmsg + "M", outbound);
    std::vector<std::string> diagnostics;
    spool.run({"M"}, &diagnostics);
    EXPECT_FALSE(exists(spool.outmsg + "M"));
    EXPECT_EQ(exists(secret), !c.moved);
    EXPECT_EQ(exists(spool.inmsg + "parcel/M"), c.moved);
    std::string inbound = readFile(spool.inmsg + "M");
    if (c.moved) {
      EXPECT_NE(inbound.find("\r\nAttachment: M\r\n"), std::string::npos) << inbound;
      EXPECT_TRUE(diagnostics.empty());
    } else {
      EXPECT_EQ(readFile(secret), "private");
      EXPECT_NE(inbound.find("\r\nAttachment-name: " + secret + "\r\nbody\r\n"), std::string::npos)
          << inbound;
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_EQ(diagnostics[0], spool.outmsg + "M: attachment " + secret +
                                    " not moved: the line follows a bare CR inside another line");
    }
  }
}

TEST(Conversion, AttachmentInTheSpoolIsCopiedButNeverDeleted) {
  ConversionSpool spool;
  // One names another message still waiting, one the inbound file of its own.
  writeFile(spool.outmsg + "A", crlf({"Attachment-name: " + spool.outmsg + "B"}));
  writeFile(spool.outmsg + "B", "body b\r\n");
  writeFile(spool.inmsg + "C", "older C");
  writeFile(spool.outmsg + "C", crlf({"Attachment-name: " + spool.inmsg + "C"}));
  std::vector<std::string> diagnostics;
  spool.run({"A", "C"}, &diagnostics);
  EXPECT_EQ(readFile(spool.outmsg + "B"), "body b\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "parcel/A"), "body b\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "C"), "NDN: Y\r\nAttachment: C\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "parcel/C"), "older C");
  EXPECT_EQ(diagnostics.size(), 2u);
  spool.run({"B"});
  EXPECT_EQ(readFile(spool.inmsg + "B"), "NDN: Y\r\nbody b\r\n");
}

TEST(Conversion, NameOfAnyLengthIsDelivered) {
  ConversionSpool spool;
  std::string name(250, 'n');
  writeFile(spool.outmsg + name, "x\r\n");
  std::vector<std::string> diagnostics;
  spool.run({name}, &diagnostics);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
  EXPECT_EQ(readFile(spool.inmsg + name), "NDN: Y\r\nx\r\n");
}

TEST(Conversion, CountShowsEveryCompletedPassAtOnce) {
  ConversionSpool spool;
  for (auto name : {"A", "B", "C"}) writeFile(spool.outmsg + name, "x\r\n");
  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  Conversion conversion(directories, "G", screen, diagnostics);
  conversion.pass(spool.outmsg + "A");
  conversion.pass(spool.outmsg + "B");
  EXPECT_EQ(row(console, 7), "2 file(s) processed");
  EXPECT_EQ(conversion.processed(), 0);  // not yet delivered
  conversion.pass(spool.outmsg + "C");
  conversion.finish();
  EXPECT_EQ(row(console, 7), "3 file(s) processed");
  EXPECT_EQ(conversion.processed(), 3);
}

// A writer that goes on while its files are converted: once the data is
// durable and before anything is renamed, the sources must be as they were
// read, or nothing of that message is published; a change that comes after
// the renames still keeps the sources from deletion.
TEST(Conversion, FilesThatChangeWhileConvertedAreNotDeleted) {
  enum When { kBeforeDelivery, kAtTheDataFlush, kAtTheFirstRename };
  for (When when : {kBeforeDelivery, kAtTheDataFlush, kAtTheFirstRename}) {
    SCOPED_TRACE(when == kBeforeDelivery   ? "changed before delivery"
                 : when == kAtTheDataFlush ? "changed at the data flush"
                                           : "changed at the first rename");
    bool atRename = when == kAtTheFirstRename;
    ConversionSpool spool;
    std::string attached = spool.dir / "files/UPLOAD.TMP";
    writeFile(attached, "first half");
    writeFile(spool.outmsg + "A", crlf({"Attachment-name: " + attached}));
    writeFile(spool.outmsg + "B", "first part\r\n");
    std::string grown = "first half, second half";
    auto writerGoesOn = [&] {
      writeFile(attached, grown);
      writeFile(spool.outmsg + "B", "first part\r\nsecond part\r\n");
    };
    testing::WorkingScreen working;
    Diagnostics diagnostics;
    loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
    Conversion conversion(directories, "G", working.screen, diagnostics);
    conversion.pass(spool.outmsg + "A");
    conversion.pass(spool.outmsg + "B");
    if (when != kBeforeDelivery) {
      // The group's data flush is its first flush.
      sys::ScopedFault writer({atRename ? sys::Call::kRename : sys::Call::kFsync, 1, 0},
                              writerGoesOn);
      conversion.finish();
    } else {
      writerGoesOn();
      conversion.finish();
    }
    EXPECT_EQ(readFile(attached), grown);
    EXPECT_EQ(readFile(spool.outmsg + "B"), "first part\r\nsecond part\r\n");
    const std::vector<std::string>& lines = diagnostics.lines();
    ASSERT_EQ(lines.size(), 2u);
    if (atRename) {
      // Published as it was read, whole; the sources wait or stay. The
      // attached file was moved by a link: its parcel file is the file
      // itself, which stays where it was too.
      EXPECT_FALSE(exists(spool.outmsg + "A"));
      EXPECT_EQ(readFile(spool.inmsg + "parcel/A"), grown);
      EXPECT_EQ(readFile(spool.inmsg + "B"), "NDN: Y\r\nfirst part\r\n");
      EXPECT_EQ(diagnostics.kept(), 1);
      EXPECT_EQ(lines[0], spool.outmsg + "B: delete: the file changed while it was converted");
      EXPECT_EQ(lines[1], spool.outmsg + "A: delete (attached file " + attached +
                              " left in place): the file changed while it was copied");
    } else {
      EXPECT_TRUE(exists(spool.outmsg + "A"));
      EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"});
      EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
      EXPECT_EQ(conversion.processed(), 0);
      EXPECT_EQ(diagnostics.kept(), 2);
      EXPECT_EQ(lines[0], spool.outmsg + "A: publish " + spool.inmsg + "A: the attached file " +
                              attached + " changed while it was copied");
      EXPECT_EQ(lines[1], spool.outmsg + "B: publish " + spool.inmsg +
                              "B: the file changed while it was converted");
    }
  }
}

// A writer that appends while the message is being opened: the status that
// dates and stamps it must be the one its length came from, or the growth
// goes unseen and the end of the message is deleted undelivered.
TEST(Conversion, MessageThatGrowsAsItIsOpenedIsNotDeliveredCut) {
  ConversionSpool spool;
  std::string first = "To: someone\r\n\r\nfirst line\r\n";
  writeFile(spool.outmsg + "M", first);
  bool appended = false;
  std::vector<std::string> diagnostics;
  {
    sys::ScopedFault writer({sys::Call::kLease, 1, 0}, [&] {
      writeFile(spool.outmsg + "M", first + "second line\r\n");
      appended = true;
    });
    spool.run({"M"}, &diagnostics);
  }
  ASSERT_TRUE(appended);
  EXPECT_FALSE(exists(spool.inmsg + "M"));
  EXPECT_EQ(readFile(spool.outmsg + "M"), first + "second line\r\n");
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("changed while it was converted"), std::string::npos)
      << diagnostics[0];
}

// A source rewritten in place while it is read: the first 64 KiB are old,
// the rest new. Nothing of it may be published; the next run takes it whole.
// (A read-only attached file stays where it is, so it is copied, not moved.)
TEST(Conversion, SourceRewrittenWhileReadIsNotPublishedTorn) {
  for (bool attachment : {false, true}) {
    SCOPED_TRACE(attachment ? "the attached file" : "the message");
    ConversionSpool spool;
    std::string attached = spool.dir / "files/BIG";
    std::string oldBytes(100000, 'o'), newBytes(150000, 'n');
    writeFile(attached, attachment ? oldBytes : "small");
    if (attachment) chmod(attached.c_str(), 0444);
    std::string message = "Attachment-name: " + attached + "\r\n";
    std::string oldMessage = message + (attachment ? "" : oldBytes + "\r\n");
    std::string newMessage = message + (attachment ? "" : newBytes + "\r\n");
    writeFile(spool.outmsg + "M", oldMessage);
    std::string rewritten = attachment ? attached : spool.outmsg + "M";
    int reads = 0;
    std::vector<std::string> diagnostics;
    {
      sys::ScopedFault writer({sys::Call::kRead, 0, 0}, [&] {
        if (sys::callTrace().back() != "read " + rewritten) return;
        if (++reads == 2) {
          chmod(rewritten.c_str(), 0644);
          writeFile(rewritten, attachment ? newBytes : newMessage);
          if (attachment) chmod(rewritten.c_str(), 0444);
        }
      });
      spool.run({"M"}, &diagnostics);
    }
    ASSERT_GE(reads, 2) << "the file was read in one piece";
    EXPECT_FALSE(exists(spool.inmsg + "M"));
    EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
    EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"});
    EXPECT_EQ(readFile(spool.outmsg + "M"), attachment ? oldMessage : newMessage);
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_NE(diagnostics[0].find(attachment ? "changed while it was copied"
                                             : "changed while it was converted"),
              std::string::npos)
        << diagnostics[0];

    spool.run({"M"}, &diagnostics);
    // A read-only attached file is never deleted.
    EXPECT_EQ(diagnostics,
              attachment
                  ? std::vector<std::string>{spool.outmsg + "M: delete (attached file " + attached +
                                             " left in place): " + std::strerror(EACCES)}
                  : std::vector<std::string>{});
    EXPECT_EQ(readFile(spool.inmsg + "M"),
              "NDN: Y\r\nAttachment: M\r\n" + (attachment ? "" : newBytes + "\r\n"));
    EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), attachment ? newBytes : "small");
  }
}

// A writer that has the file open is not done, whatever lock it takes: its
// message, or the message whose attached file it writes, waits for a run
// that finds the file free. A mere reader's lock holds up nothing.
TEST(Conversion, FilesBeingWrittenWaitForTheNextRun) {
  using testing::LockKind;
  struct Case {
    LockKind kind;
    bool onAttachment;
    bool waits;
  };
  for (const Case& c :
       {Case{LockKind::kOpenForWriting, false, true}, Case{LockKind::kFlockExclusive, false, true},
        Case{LockKind::kOfdWrite, false, true}, Case{LockKind::kPosixWrite, false, true},
        Case{LockKind::kFlockShared, false, false},
        Case{LockKind::kReaderFlockExclusive, false, false},
        Case{LockKind::kOpenForWriting, true, true}, Case{LockKind::kFlockExclusive, true, true},
        Case{LockKind::kOfdWrite, true, true}, Case{LockKind::kPosixWrite, true, true},
        Case{LockKind::kReaderFlockExclusive, true, false}}) {
    SCOPED_TRACE(std::string(testing::lockName(c.kind)) +
                 (c.onAttachment ? " on the attached file" : " on the message"));
    ConversionSpool spool;
    std::string attached = spool.dir / "files/UPLOAD";
    writeFile(attached, "upload");
    std::string outbound = crlf({"To: @X", "Attachment-name: " + attached, "", "text"});
    writeFile(spool.outmsg + "M", outbound);
    writeFile(spool.outmsg + "N", "other\r\n");
    std::vector<std::string> diagnostics;
    std::optional<Console> console;
    {
      testing::OtherProcessLock writer(c.onAttachment ? attached : spool.outmsg + "M", c.kind);
      ASSERT_TRUE(writer.locked());
      console.emplace(spool.run({"N", "M"}, &diagnostics));
    }
    EXPECT_EQ(readFile(spool.inmsg + "N"), "NDN: Y\r\nother\r\n");
    EXPECT_EQ(row(*console, 9).substr(24), rowNinePath(spool.outmsg + "M"));
    if (!c.waits) {
      EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
      EXPECT_FALSE(exists(spool.outmsg + "M"));
      EXPECT_EQ(row(*console, 7), "2 file(s) processed");
      continue;
    }
    EXPECT_EQ(readFile(spool.outmsg + "M"), outbound);
    EXPECT_EQ(readFile(attached), "upload");
    EXPECT_FALSE(exists(spool.inmsg + "M"));
    EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
    EXPECT_EQ(row(*console, 7), "1 file(s) processed");
    ASSERT_EQ(diagnostics.size(), 1u);
    EXPECT_EQ(diagnostics[0],
              spool.outmsg + "M: " + (c.onAttachment ? "open attached file " + attached : "open") +
                  ": another program is writing it");
    // Once the writer is done, the next run delivers it.
    spool.run({"M"}, &diagnostics);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
    EXPECT_FALSE(exists(spool.outmsg + "M"));
    EXPECT_FALSE(exists(attached));
    EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), "upload");
  }
}

// From the moment a pass opens its files until they are deleted, a writer
// goes on at once and is seen: the files it opened are neither published
// nor deleted. Where no lease can be had, a writer that locks before writing
// cannot begin instead.
TEST(Conversion, AWriterWhoOpensAHeldFileIsNeverCutShort) {
  using testing::LockKind;
  for (bool leases : {true, false}) {
    SCOPED_TRACE(leases ? "leased" : "no lease");
    ConversionSpool spool;
    std::string attached = spool.dir / "files/UPLOAD";
    writeFile(attached, "upload");
    writeFile(spool.outmsg + "M", crlf({"Attachment-name: " + attached}));
    testing::WorkingScreen working;
    Diagnostics diagnostics;
    std::optional<sys::ScopedFault> noLease;
    if (!leases) noLease.emplace(sys::Fault{sys::Call::kLease, 0, EACCES});
    loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
    Conversion conversion(directories, "G", working.screen, diagnostics);
    conversion.pass(spool.outmsg + "M");
    for (const std::string& path : {spool.outmsg + "M", attached}) {
      if (leases) {
        EXPECT_TRUE(testing::otherProcessCanLock(path, LockKind::kFlockExclusive)) << path;
      } else {
        for (LockKind kind :
             {LockKind::kFlockExclusive, LockKind::kOfdWrite, LockKind::kPosixWrite}) {
          EXPECT_FALSE(testing::otherProcessCanLock(path, kind)) << testing::lockName(kind);
        }
      }
    }
    conversion.finish();
    EXPECT_EQ(exists(spool.outmsg + "M"), leases);
    EXPECT_EQ(exists(attached), leases);
    EXPECT_EQ(conversion.processed(), leases ? 0 : 1);
  }
}

TEST(Conversion, CountGoesBackWhenItsGroupFails) {
  ConversionSpool spool;
  std::vector<std::string> names = spool.fill(10);
  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  Conversion conversion(directories, "G", screen, diagnostics);
  for (auto& name : names) conversion.pass(spool.outmsg + name);
  EXPECT_EQ(row(console, 7), "10 file(s) processed");
  {
    sys::ScopedFault fault({sys::Call::kFsync, 0, EIO});
    conversion.finish();
  }
  EXPECT_EQ(row(console, 7), "0 file(s) processed");
  EXPECT_EQ(conversion.processed(), 0);
  EXPECT_EQ(diagnostics.kept(), 10);
  EXPECT_EQ(listDir(spool.outmsg).size(), 10u);
}

// A group's flushes wait on the disk on a thread of their own: the pass that
// filled the group returns while its delivery is still held in its first
// flush, and the next message can be converted meanwhile. What that group
// said is told at the next wait, the same as if it had been delivered in line.
TEST(Conversion, AGroupIsDeliveredWhileTheNextIsConverted) {
  ConversionSpool spool;
  writeFile(spool.outmsg + "A", "first\r\n");
  writeFile(spool.outmsg + "B", "second\r\n");
  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  Conversion conversion(directories, "G", screen, diagnostics, 1);
  std::promise<void> passReturned;
  std::future<void> returned = passReturned.get_future();
  bool firstFlush = true, overlapped = false;
  {
    // The flush waits for the pass to return; a delivery in line would wait
    // here until the bound runs out, and say so.
    sys::ScopedFault held({sys::Call::kFsync, 0, 0}, [&] {
      if (!std::exchange(firstFlush, false)) return;
      overlapped = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    conversion.pass(spool.outmsg + "A");
    EXPECT_FALSE(exists(spool.inmsg + "A")) << "delivered before the pass returned";
    passReturned.set_value();
    conversion.pass(spool.outmsg + "B");
    conversion.finish();
  }
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(readFile(spool.inmsg + "A"), "NDN: Y\r\nfirst\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "B"), "NDN: Y\r\nsecond\r\n");
  EXPECT_EQ(conversion.processed(), 2);
  EXPECT_TRUE(listDir(spool.outmsg).empty());
  EXPECT_TRUE(diagnostics.lines().empty());
}

TEST(Conversion, DosNamesThatMeetInOneInboundFileAcrossGroupsWait) {
  ConversionSpool spool;
  setenv("LOOPBAK_DRIVE_S", spool.dir.path().c_str(), 1);
  writeFile(spool.outmsg + "A.MSG", "first\r\n");
  writeFile(spool.outmsg + "a.msg", "second\r\n");
  testing::WorkingScreen working;
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun("S:\\OUTMSG\\", "S:\\INMSG\\");
  Conversion conversion(directories, "G", working.screen, diagnostics);
  conversion.pass("S:\\OUTMSG\\A.MSG");
  conversion.finish();  // a group of its own
  conversion.pass("S:\\OUTMSG\\a.msg");
  conversion.finish();
  unsetenv("LOOPBAK_DRIVE_S");
  EXPECT_EQ(readFile(spool.inmsg + "A.MSG"), "NDN: Y\r\nfirst\r\n");
  EXPECT_EQ(listDir(spool.outmsg), std::vector<std::string>{"a.msg"});
  ASSERT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_EQ(diagnostics.lines()[0],
            "S:\\OUTMSG\\a.msg: create S:\\INMSG\\a.msg: another message of this run goes "
            "to that inbound file");
}

// Under a drive an inbound file that differs from the outbound name only in
// case is the same file: it is replaced, or kept when it is read-only.
TEST(Conversion, DosInboundFileOfAnotherCaseIsTheSameFile) {
  ConversionSpool spool;
  setenv("LOOPBAK_DRIVE_S", spool.dir.path().c_str(), 1);
  writeFile(spool.outmsg + "A.MSG", "new\r\n");
  writeFile(spool.outmsg + "B.MSG", "new\r\n");
  writeFile(spool.inmsg + "a.msg", "old");
  writeFile(spool.inmsg + "b.msg", "old");
  ASSERT_EQ(chmod((spool.inmsg + "b.msg").c_str(), 0444), 0);
  testing::WorkingScreen working;
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun("S:\\OUTMSG\\", "S:\\INMSG\\");
  Conversion conversion(directories, "G", working.screen, diagnostics);
  conversion.pass("S:\\OUTMSG\\A.MSG");
  conversion.pass("S:\\OUTMSG\\B.MSG");
  conversion.finish();
  unsetenv("LOOPBAK_DRIVE_S");
  EXPECT_EQ(listDir(spool.inmsg), (std::vector<std::string>{"a.msg", "b.msg", "parcel"}));
  EXPECT_EQ(readFile(spool.inmsg + "a.msg"), "NDN: Y\r\nnew\r\n");
  EXPECT_EQ(readFile(spool.inmsg + "b.msg"), "old");
  EXPECT_EQ(listDir(spool.outmsg), std::vector<std::string>{"B.MSG"});
  ASSERT_EQ(diagnostics.lines().size(), 1u);
  EXPECT_NE(diagnostics.lines()[0].find("S:\\OUTMSG\\B.MSG: create S:\\INMSG\\B.MSG: "),
            std::string::npos)
      << diagnostics.lines()[0];
}

// The names of a long run are kept compact and merged now and then; a name
// meets its twin whether the twin was merged long ago or came just before.
TEST(Conversion, DosNamesMeetAcrossALongRun) {
  ConversionSpool spool;
  setenv("LOOPBAK_DRIVE_S", spool.dir.path().c_str(), 1);
  testing::WorkingScreen working;
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun("S:\\OUTMSG\\", "S:\\INMSG\\");
  Conversion conversion(directories, "G", working.screen, diagnostics);
  constexpr int kNames = 1100;
  for (int i = 0; i < kNames; ++i) {
    std::string name = std::string("M").append(std::to_string(i));
    writeFile(spool.outmsg + name, "x\r\n");
    conversion.pass("S:\\OUTMSG\\" + name);
  }
  std::vector<std::string> expected;
  for (int i : {0, 511, 512, 1023, 1024, 1099}) {
    std::string twin = std::string("m").append(std::to_string(i));
    writeFile(spool.outmsg + twin, "y\r\n");
    conversion.pass("S:\\OUTMSG\\" + twin);
    expected.push_back("S:\\OUTMSG\\" + twin + ": create S:\\INMSG\\" + twin +
                       ": another message of this run goes to that inbound file");
  }
  conversion.finish();
  unsetenv("LOOPBAK_DRIVE_S");
  EXPECT_EQ(diagnostics.lines(), expected);
  EXPECT_EQ(conversion.processed(), kNames);
}

TEST(Conversion, FewDescriptorsMakeSmallerGroups) {
  ConversionSpool spool;
  std::vector<std::string> names = spool.fill(100);
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<std::string> diagnostics;
  spool.run(names, &diagnostics);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
  EXPECT_TRUE(listDir(spool.outmsg).empty());
}

TEST(Conversion, CountsWithGroupedDigits) {
  ConversionSpool spool;
  std::vector<std::string> names = spool.fill(1000);
  Console console = spool.run(names);
  EXPECT_EQ(row(console, 7), "1,000 file(s) processed");
  EXPECT_EQ(listDir(spool.inmsg).size(), 1001u);  // and parcel
  EXPECT_TRUE(listDir(spool.outmsg).empty());
}

TEST(Conversion, RowNineShowsAPathThatFitsAndNoLeftovers) {
  ConversionSpool spool;
  std::string longName(100, 'L');
  writeFile(spool.outmsg + longName, "x\r\n");
  writeFile(spool.outmsg + "S", "x\r\n");
  Console console = spool.run({longName, "S"});
  // The short path of the second pass leaves nothing of the long one.
  EXPECT_EQ(row(console, 9).substr(24), rowNinePath(spool.outmsg + "S"));
  writeFile(spool.outmsg + longName, "x\r\n");
  Console wide = spool.run({longName});
  EXPECT_EQ(row(wide, 9).substr(24), "..." + std::string(52, 'L'));
  EXPECT_EQ(row(wide, 10), "");
}

TEST(Conversion, SpinnerTurnsOncePerLineFromTheStart) {
  ConversionSpool spool;
  writeFile(spool.outmsg + "FIVE", crlf({"1", "2", "3", "4", "5"}));
  writeFile(spool.outmsg + "TWO", crlf({"1", "2"}));
  Console five = spool.run({"FIVE"});
  EXPECT_EQ(five.grid().at(22, 9).ch, '-');
  Console two = spool.run({"TWO"});
  EXPECT_EQ(two.grid().at(22, 9).ch, '\\');
}

}  // namespace
}  // namespace loopbak

namespace loopbak {
namespace {

// A user who may write a directory on the attachment's path swaps it for a
// link to another directory at the very moment of the deletion: only the
// file that was copied may go, never one that only bears its name.
TEST(Conversion, AttachmentDeletionReachesOnlyTheFileThatWasCopied) {
  ConversionSpool spool;
  std::filesystem::create_directories(spool.dir / "files/sub");
  std::filesystem::create_directories(spool.dir / "decoy");
  writeFile(spool.dir / "files/sub/R.TXT", "copied");
  writeFile(spool.dir / "decoy/R.TXT", "never delivered");
  writeFile(spool.outmsg + "M", crlf({"Attachment-name: " + spool.dir / "files/sub/R.TXT"}));
  {
    // The first deletion is the outbound file's, the second the attached file's.
    sys::ScopedFault swap({sys::Call::kUnlink, 2, 0}, [&] {
      std::filesystem::rename(spool.dir / "files/sub", spool.dir / "files/moved");
      std::filesystem::create_directory_symlink(spool.dir / "decoy", spool.dir / "files/sub");
    });
    spool.run({"M"});
    EXPECT_TRUE(sys::faultStruck());
  }
  EXPECT_EQ(readFile(spool.dir / "decoy/R.TXT"), "never delivered");
  EXPECT_FALSE(exists(spool.dir / "files/moved/R.TXT"));
  EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), "copied");
}

// A message that a link replaced after the scan is not read: the run never
// copies what the link points to, not even into a staging file.
TEST(Conversion, MessageSwappedForALinkIsNeverRead) {
  ConversionSpool spool;
  writeFile(spool.dir / "secret", "private\r\n");
  ASSERT_EQ(symlink((spool.dir / "secret").c_str(), (spool.outmsg + "M").c_str()), 0);
  std::vector<std::string> diagnostics;
  {
    sys::ScopedFault trace({sys::Call::kAny, -1, 0});
    spool.run({"M"}, &diagnostics);
    for (const std::string& call : sys::callTrace()) {
      EXPECT_EQ(call.find("open " + spool.inmsg + ".loopbak-"), std::string::npos) << call;
    }
  }
  EXPECT_EQ(diagnostics,
            (std::vector<std::string>{spool.outmsg + "M: open: " + std::strerror(ELOOP)}));
  EXPECT_EQ(readFile(spool.dir / "secret"), "private\r\n");
  EXPECT_TRUE(listDir(spool.inmsg).size() == 1u);  // the parcel directory alone
}

// Attachment paths that name no file to move get the notice once and
// nothing is read through them: a link (to a file or to nothing) keeps the
// message for a later run, as a file that cannot be opened does; a path cut
// by a NUL lets it go, as no later run could do better.
TEST(Conversion, AttachmentThatIsALinkOrCutByANulGetsTheNoticeOnce) {
  struct Case {
    const char* name;
    std::string path;  // relative to the spool's directory
    const char* reason;
    bool kept;
  };
  for (const Case& c :
       {Case{"link", "files/LINK", "it is a symbolic link", true},
        Case{"dangling link", "files/DANGLING", "it is a symbolic link to nothing", true},
        Case{"NUL", std::string("files/REAL\0.TXT", 15), "the path holds a NUL byte", false}}) {
    SCOPED_TRACE(c.name);
    ConversionSpool spool;
    writeFile(spool.dir / "files/REAL", "kept where it is");
    ASSERT_EQ(symlink("REAL", (spool.dir / "files/LINK").c_str()), 0);
    ASSERT_EQ(symlink("GONE", (spool.dir / "files/DANGLING").c_str()), 0);
    const std::string attached = spool.dir / c.path;
    const std::string source = spool.outmsg + "M";
    writeFile(source, crlf({"To: @X", "Attachment-name: " + attached, "Body"}));
    std::vector<std::string> diagnostics;
    {
      sys::ScopedFault trace({sys::Call::kAny, -1, 0});
      spool.run({"M"}, &diagnostics);
      // The inbound file alone is staged; nothing is opened inside parcel.
      long staged = 0;
      for (const std::string& call : sys::callTrace()) {
        EXPECT_EQ(call.find("open " + spool.inmsg + "parcel/"), std::string::npos) << call;
        staged += call.rfind("open " + spool.inmsg + ".loopbak/.loopbak-M.", 0) == 0;
      }
      EXPECT_EQ(staged, 1);
    }
    EXPECT_EQ(readFile(spool.inmsg + "M"), crlf({"NDN: Y", "To: {MBBS: X}"}) +
                                               testing::attachmentNotice(attached, source) +
                                               crlf({"Body"}));
    EXPECT_EQ(exists(source), c.kept);
    EXPECT_EQ(readFile(spool.dir / "files/REAL"), "kept where it is");
    EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
    ASSERT_FALSE(diagnostics.empty());
    EXPECT_EQ(diagnostics[0], source + ": attachment " + attached + " not moved: " + c.reason);
    EXPECT_EQ(diagnostics.size(), c.kept ? 2u : 1u) << "a kept one's closing line";
  }
}

// Mail is as private in INMSG as its writer made it in OUTMSG; the staging
// files are private while they are written, and get their final mode only
// once whole (before the flush that makes it durable with their bytes).
TEST(Conversion, InboundFilesAndParcelCopiesKeepTheirSourcesPermissions) {
  ConversionSpool spool;
  const mode_t mask = sys::fileCreationMask();
  writeFile(spool.dir / "files/R.TXT", "attached");
  chmod((spool.dir / "files/R.TXT").c_str(), 0640);
  writeFile(spool.outmsg + "M", crlf({"Attachment-name: " + spool.dir / "files/R.TXT"}));
  chmod((spool.outmsg + "M").c_str(), 0600);
  writeFile(spool.outmsg + "R", "read-only\r\n");
  chmod((spool.outmsg + "R").c_str(), 0444);
  std::vector<mode_t> staged;
  {
    // Each staged file is looked at while it is written: only once it is
    // complete does it get its source's bits, still in the run's private
    // work directory, before the flush.
    sys::ScopedFault look({sys::Call::kWrite, 0, 0}, [&] {
      const std::string written = sys::callTrace().back().substr(std::string("write ").size());
      struct stat info {};
      // A second name of the attached file itself keeps that file's mode.
      if (written.find("/.loopbak/.loopbak-") != std::string::npos &&
          stat(written.c_str(), &info) == 0 && info.st_nlink == 1)
        staged.push_back(info.st_mode & 0777);
    });
    spool.run({"M", "R"});
  }
  EXPECT_FALSE(staged.empty());
  for (mode_t mode : staged) EXPECT_EQ(mode, 0600u);
  auto modeOf = [](const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mode & 0777;
  };
  EXPECT_EQ(modeOf(spool.inmsg + "M"), 0600u & ~mask);
  EXPECT_EQ(modeOf(spool.inmsg + "parcel/M"), 0640u & ~mask);
  // A copy of a read-only file stays replaceable by the next run.
  EXPECT_EQ(modeOf(spool.inmsg + "R"), 0644u & ~mask);
}

// Run as root, the run gives each file the owner and group of its source.
TEST(Conversion, RunAsRootGivesEachFileItsSourcesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give files away";
  ConversionSpool spool;
  writeFile(spool.dir / "files/R.TXT", "attached");
  ASSERT_EQ(chown((spool.dir / "files/R.TXT").c_str(), 4321, 8765), 0);
  writeFile(spool.outmsg + "M", crlf({"Attachment-name: " + spool.dir / "files/R.TXT"}));
  ASSERT_EQ(chown((spool.outmsg + "M").c_str(), 1234, 5678), 0);
  spool.run({"M"});
  struct stat inbound {
  }, parcel{};
  ASSERT_EQ(stat((spool.inmsg + "M").c_str(), &inbound), 0);
  ASSERT_EQ(stat((spool.inmsg + "parcel/M").c_str(), &parcel), 0);
  EXPECT_EQ(inbound.st_uid, 1234u);
  EXPECT_EQ(inbound.st_gid, 5678u);
  EXPECT_EQ(parcel.st_uid, 4321u);
  EXPECT_EQ(parcel.st_gid, 8765u);
}

}  // namespace
}  // namespace loopbak

namespace loopbak {
namespace {

// The deletions' threads are the run's, not the process's: a process that
// has delivered once and then forks leaves its child no crew that the child
// lacks the threads of, so the child's own run ends. Bounded, so that a
// child waiting for threads it has not got fails the test instead of
// hanging it.
TEST(Conversion, AChildForkedAfterARunDeliversWithThreadsOfItsOwn) {
  for (const char* round : {"parent", "child"}) {
    SCOPED_TRACE(round);
    ConversionSpool spool;
    for (const char* name : {"A", "B", "C"}) writeFile(spool.outmsg + name, crlf({"To: @X"}));
    if (std::string(round) == "parent") {
      spool.run({"A", "B", "C"});
      EXPECT_TRUE(listDir(spool.outmsg).empty());
      continue;
    }
    const pid_t child = fork();
    if (child == 0) {
      alarm(60);
      spool.run({"A", "B", "C"});
      _exit(listDir(spool.outmsg).empty() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's run did not end: " << (WIFSIGNALED(status) ? "killed" : "failed");
    EXPECT_EQ(listDir(spool.inmsg), (std::vector<std::string>{"A", "B", "C", "parcel"}));
  }
}

// A run killed once its group is committed, before any deletion: the next
// run finishes what the record says instead of delivering the messages again,
// though the BBS has taken them meanwhile.
TEST(Conversion, ARunKilledAfterItsCommitIsFinishedNotDeliveredAgain) {
  ConversionSpool spool;
  writeFile(spool.dir / "files/R.TXT", "attached");
  writeFile(spool.outmsg + "A", crlf({"To: @X", "Attachment-name: " + spool.dir / "files/R.TXT"}));
  writeFile(spool.outmsg + "B", crlf({"To: @Y"}));
  const pid_t child = fork();
  if (child == 0) {
    sys::armFault({sys::Call::kUnlink, 0, 0}, [&] {
      if (sys::callTrace().back().rfind("unlink " + spool.outmsg, 0) == 0) _exit(0);
    });
    spool.run({"A", "B"});
    _exit(1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "killed at the first deletion";
  // Delivered, and the record of what was still to be deleted, out of the
  // BBS's sight.
  EXPECT_EQ(listDir(spool.inmsg), (std::vector<std::string>{"A", "B", "parcel"}));
  std::vector<std::string> work = listDir(spool.inmsg + ".loopbak");
  ASSERT_EQ(work.size(), 1u);
  EXPECT_EQ(work[0].rfind(std::string(kRecordPrefix), 0), 0u) << work[0];
  EXPECT_TRUE(exists(spool.outmsg + "A"));
  // The BBS takes its mail.
  for (const std::string& taken :
       {spool.inmsg + "A", spool.inmsg + "B", spool.inmsg + "parcel/A"}) {
    ASSERT_EQ(unlink(taken.c_str()), 0) << taken;
  }
  // The next run, as every run does, first finishes what a killed run left.
  {
    const loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
    ASSERT_TRUE(makeInmsgDurable(directories).ok());
    Diagnostics recovery;
    EXPECT_TRUE(recoverLeftovers(directories, recovery));
    const std::string outmsg = spool.outmsg.substr(0, spool.outmsg.size() - 1);
    EXPECT_EQ(recovery.lines(),
              (std::vector<std::string>{
                  outmsg + ": 2 messages delivered by a run that did not end were removed "
                           "from OUTMSG",
                  outmsg + ": 1 attached file of messages delivered by a run that did not end "
                           "was removed from where the messages named it"}));
    EXPECT_TRUE(recovery.isInfo(0));
  }
  std::vector<std::string> diagnostics;
  spool.run(listDir(spool.outmsg), &diagnostics);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
  EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"}) << "delivered twice";
  EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
  EXPECT_TRUE(listDir(spool.outmsg).empty());
  EXPECT_FALSE(exists(spool.dir / "files/R.TXT"));
}

// A failed last flush of OUTMSG is said, and the record of the deletions
// stays for the next run, which finds them done and removes it.
TEST(Conversion, AFailedLastFlushOfOutmsgIsSaidAndLeftToTheNextRun) {
  ConversionSpool spool;
  writeFile(spool.outmsg + "M", crlf({"To: @X"}));
  std::vector<std::string> diagnostics;
  {
    // The data, the record's work directory, INMSG, then OUTMSG at the run's end.
    sys::ScopedFault failing({sys::Call::kFsync, 4, EIO});
    spool.run({"M"}, &diagnostics);
  }
  EXPECT_EQ(diagnostics,
            (std::vector<std::string>{spool.outmsg + ": flush: " + std::strerror(EIO) +
                                      " (the deletions of delivered files may not be durable; "
                                      "the next run finishes them)"}));
  EXPECT_EQ(listDir(spool.inmsg).size(), 2u) << "the message and parcel";
  EXPECT_EQ(listDir(spool.inmsg + ".loopbak").size(), 1u) << "the record";
  {
    const loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
    ASSERT_TRUE(makeInmsgDurable(directories).ok());
    Diagnostics recovery;
    EXPECT_TRUE(recoverLeftovers(directories, recovery));
    EXPECT_TRUE(recovery.lines().empty()) << "nothing was left to do";
  }
  EXPECT_EQ(listDir(spool.inmsg), (std::vector<std::string>{"M", "parcel"}));
}

// An attached file on INMSG's file system is moved by a new name: the parcel
// file is the file itself, with its time, permissions and owner. One that
// stays where it is (read-only) gets a copy of its own.
TEST(Conversion, AnAttachedFileIsMovedByALinkWhereItCanBe) {
  ConversionSpool spool;
  writeFile(spool.dir / "files/MOVED", "moved");
  chmod((spool.dir / "files/MOVED").c_str(), 0640);
  ASSERT_TRUE(testing::setModified(spool.dir / "files/MOVED", 800000000));
  writeFile(spool.dir / "files/KEPT", "kept");
  chmod((spool.dir / "files/KEPT").c_str(), 0444);
  struct stat moved {
  }, kept{};
  ASSERT_EQ(stat((spool.dir / "files/MOVED").c_str(), &moved), 0);
  ASSERT_EQ(stat((spool.dir / "files/KEPT").c_str(), &kept), 0);
  writeFile(spool.outmsg + "M", crlf({"Attachment-name: " + spool.dir / "files/MOVED"}));
  writeFile(spool.outmsg + "K", crlf({"Attachment-name: " + spool.dir / "files/KEPT"}));
  spool.run({"M", "K"});
  struct stat parcelM {
  }, parcelK{};
  ASSERT_EQ(stat((spool.inmsg + "parcel/M").c_str(), &parcelM), 0);
  ASSERT_EQ(stat((spool.inmsg + "parcel/K").c_str(), &parcelK), 0);
  EXPECT_EQ(parcelM.st_ino, moved.st_ino);
  EXPECT_EQ(parcelM.st_nlink, 1u);
  EXPECT_EQ(parcelM.st_mode & 0777, 0640u);
  EXPECT_EQ(parcelM.st_mtime, 800000000);
  EXPECT_FALSE(exists(spool.dir / "files/MOVED"));
  EXPECT_NE(parcelK.st_ino, kept.st_ino);
  EXPECT_EQ(readFile(spool.inmsg + "parcel/K"), "kept");
  EXPECT_TRUE(exists(spool.dir / "files/KEPT"));
}

// Too many open files is the run's own fault, not the attached file's: the
// message waits whole for the next run, with no notice to its recipient. So
// is a copy that INMSG's side cannot take (a full disk, a quota, a failing
// disk, a file too large for it): the notice would reach the recipient
// beside the message that a later run delivers.
TEST(Conversion, TheRunsOwnFaultOnAnAttachedFileKeepsTheMessageWhole) {
  // A spool with one message and its attached file; gives the attached file.
  // A second name makes the file copied rather than linked.
  auto make = [](const ConversionSpool& spool, bool secondName) {
    std::string attached = spool.dir / "files/R.TXT";
    writeFile(attached, "attached");
    writeFile(spool.outmsg + "M", crlf({"To: @X", "Attachment-name: " + attached, "Body"}));
    if (secondName) {
      EXPECT_EQ(link(attached.c_str(), (spool.dir / "files/SECOND").c_str()), 0);
    }
    return attached;
  };
  struct Case {
    const char* name;
    bool secondName;
    sys::Call call;
    // Whether a traced call is the one to fail: the attached file's open, or
    // the copy's first write once its staged file is open.
    std::function<bool(const std::string& call, const ConversionSpool&, const std::string&)> is;
    std::vector<int> errors;
    const char* failed;
  };
  int staged = 0;  // files opened in the work directory so far
  const Case cases[] = {
      {"the attached file's open",
       false,
       sys::Call::kOpen,
       [](const std::string& call, const ConversionSpool&, const std::string& attached) {
         return call == "open " + attached;
       },
       {EMFILE, ENFILE, ENOMEM},
       "open"},
      {"the copy's write",
       true,
       sys::Call::kWrite,
       [&staged](const std::string& call, const ConversionSpool& spool, const std::string&) {
         // The inbound file is staged in the work directory first, the copy
         // for parcel second.
         if (call.rfind("open " + spool.inmsg + ".loopbak/.loopbak-", 0) == 0) ++staged;
         return staged == 2 && call.rfind("write", 0) == 0;
       },
       {ENOSPC, EDQUOT, EIO, EFBIG},
       "copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Which call of its kind it is, counted in a run of a spool alike.
    long nth = 0;
    {
      ConversionSpool traced;
      const std::string attached = make(traced, c.secondName);
      sys::ScopedFault trace({sys::Call::kAny, -1, 0});
      traced.run({"M"});
      staged = false;
      for (const std::string& call : sys::callTrace()) {
        if (call.rfind(std::string(sys::callName(c.call)) + " ", 0) == 0 ||
            call == sys::callName(c.call)) {
          ++nth;
        }
        if (c.is(call, traced, attached)) break;
      }
    }
    for (int error : c.errors) {
      SCOPED_TRACE(error);
      ConversionSpool spool;
      const std::string attached = make(spool, c.secondName);
      const std::string outbound = readFile(spool.outmsg + "M");
      std::vector<std::string> diagnostics;
      {
        sys::ScopedFault fault({c.call, nth, error});
        spool.run({"M"}, &diagnostics);
        ASSERT_TRUE(sys::faultStruck());
      }
      EXPECT_EQ(readFile(spool.outmsg + "M"), outbound);
      EXPECT_FALSE(exists(spool.inmsg + "M"));
      EXPECT_EQ(readFile(attached), "attached");
      EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
      EXPECT_EQ(diagnostics,
                (std::vector<std::string>{spool.outmsg + "M: " + c.failed + " attached file " +
                                          attached + ": " + std::strerror(error)}));
    }
  }
}

}  // namespace
}  // namespace loopbak

namespace loopbak {
namespace {

// INMSG or parcel swapped for a link to another directory while the run
// works (by whoever may write the spool): every file is staged, published
// and flushed through the directories the run holds, so the link's target
// gets nothing and the mail lands, whole, in the directory that was INMSG.
TEST(Conversion, ASwappedInmsgOrParcelGetsNothingWrittenOutsideTheSpool) {
  struct Case {
    const char* name;
    const char* swapped;  // under the spool's directory
    sys::Call at;         // the first call of this kind swaps it
  };
  for (const Case& c : {Case{"INMSG before the first file is staged", "inmsg", sys::Call::kOpen},
                        Case{"INMSG at the first publish", "inmsg", sys::Call::kRename},
                        Case{"parcel at the first publish", "inmsg/parcel", sys::Call::kRename}}) {
    SCOPED_TRACE(c.name);
    ConversionSpool spool;
    const std::string elsewhere = spool.dir / "elsewhere", moved = spool.dir / "moved";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "M" + std::to_string(i);
      const std::string attached = spool.dir / ("files/F" + std::to_string(i));
      writeFile(attached, "attached " + name);
      writeFile(spool.outmsg + name, crlf({"To: @X", "Attachment-name: " + attached, "body"}));
      names.push_back(name);
    }
    std::vector<std::string> diagnostics;
    {
      bool swapped = false;
      sys::ScopedFault swap({c.at, 0, 0}, [&] {
        const std::string& call = sys::callTrace().back();
        if (swapped ||
            (c.at == sys::Call::kOpen && call.find("/.loopbak/.loopbak-") == std::string::npos)) {
          return;
        }
        swapped = true;
        const std::string path = spool.dir / c.swapped;
        ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
      });
      spool.run(names, &diagnostics);
      EXPECT_TRUE(swapped);
    }
    EXPECT_TRUE(diagnostics.empty()) << diagnostics[0];
    EXPECT_TRUE(listDir(elsewhere).empty()) << listDir(elsewhere)[0];
    EXPECT_FALSE(exists(elsewhere + "/.loopbak"));
    const std::string inmsg = std::string(c.swapped) == "inmsg" ? moved + "/" : spool.inmsg;
    const std::string parcel = std::string(c.swapped) == "inmsg" ? moved + "/parcel/" : moved + "/";
    for (const std::string& name : names) {
      EXPECT_NE(readFile(inmsg + name).find("Attachment: " + name), std::string::npos) << name;
      EXPECT_EQ(readFile(parcel + name), "attached " + name);
    }
    EXPECT_TRUE(listDir(inmsg + ".loopbak").empty());
    EXPECT_TRUE(listDir(spool.outmsg).empty());
  }
}

}  // namespace
}  // namespace loopbak
