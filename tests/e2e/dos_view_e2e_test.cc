// The spool through the eyes of a DOS BBS: Debian's DOSBox with the spool's
// drive as C:, DOS's own DIR and COPY *.*, before and after a run.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "support/dos_box.h"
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

}  // namespace
}  // namespace loopbak::testing
