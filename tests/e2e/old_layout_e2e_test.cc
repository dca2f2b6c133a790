// A spool that a run of the earlier layout left when it was killed: its
// staged files, its records and its locks in OUTMSG, INMSG and parcel
// themselves. The first run of today's layout takes it over: every message
// reaches the BBS once, with its parcel file, and nothing of the old run's
// stays where the BBS looks. The states are those that the earlier program,
// killed at its first rename, after its parcel files and at its first
// deletion, was seen to leave.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "convert/deletion_record.h"
#include "convert/old_layout.h"
#include "services/content_hash.h"
#include "services/file_ops.h"
#include "support/earlier_record.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

constexpr int kMessages = 3;

std::string name(int i) { return "M" + std::to_string(i); }
// What the earlier layout made of message i: its inbound file.
std::string inbound(int i) {
  return "NDN: Y\r\nTo: {MBBS: U" + std::to_string(i) + "}\r\nAttachment: " + name(i) +
         "\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// What a run of the earlier layout recorded of a delivered file, with the
// older hash.
RecordedFile recorded(const std::string& directory, const std::string& file, bool attachment) {
  struct stat info {};
  EXPECT_EQ(lstat((directory + file).c_str(), &info), 0) << directory + file;
  RecordedFile f{directory, file, stampOf(info)};
  if (attachment) {
    f.hash = ContentHash().value();
  } else {
    const int fd = open((directory + file).c_str(), O_RDONLY);
    f.length = static_cast<uint64_t>(info.st_size);
    f.hash = hashOfFile(fd, info.st_size).value_or(0);
    close(fd);
  }
  f.attachment = attachment;
  return f;
}

enum class Killed { kAtItsFirstRename, kAfterItsParcelFiles, kAtItsFirstDeletion };

class OldSpool {
 public:
  explicit OldSpool(Killed killed) {
    for (const char* d : {"outmsg", "inmsg", "inmsg/parcel", "files", "taken"}) {
      EXPECT_EQ(mkdir((dir_ / d).c_str(), 0755), 0);
    }
    writeFile(dir_ / "outmsg/.loopbak.lock", "");
    writeFile(dir_ / "inmsg/.loopbak.lock", "");
    std::vector<RecordedFile> record;
    for (int i = 0; i < kMessages; ++i) {
      const std::string attached = dir_ / ("files/F" + std::to_string(i));
      writeFile(attached, "file " + std::to_string(i));
      writeFile(dir_ / ("outmsg/" + name(i)), "To: @U" + std::to_string(i) +
                                                  "\r\nAttachment-name: " + attached +
                                                  "\r\n\r\nbody " + std::to_string(i) + "\r\n");
      const std::string staged = std::string(kOldTempPrefix) + name(i) + ".a1b2c3";
      const std::string parcel = killed == Killed::kAtItsFirstRename
                                     ? std::string(kOldTempPrefix) + name(i) + ".d4e5f6"
                                     : name(i);
      writeFile(dir_ / ("inmsg/parcel/" + parcel), "file " + std::to_string(i));
      RecordedFile source = recorded(dir_ / "outmsg/", name(i), false);
      source.stagedName = staged;
      record.push_back(source);
      record.push_back(recorded(dir_ / "files/", "F" + std::to_string(i), true));
      writeFile(dir_ / ("inmsg/" + (killed == Killed::kAtItsFirstDeletion ? name(i) : staged)),
                inbound(i));
    }
    // Staged beside the messages until the parcel files were in place, then
    // under its name.
    const std::string recordName =
        killed == Killed::kAtItsFirstDeletion
            ? std::string(kOldRecordPrefix) + "1234-1"
            : std::string(kOldTempPrefix) + std::string(kOldRecordPrefix) + "1234-1.g7h8i9";
    // In the format of its day, hashed with the older hash.
    writeFile(dir_ / ("inmsg/" + recordName), earlierRecord(record, 2));
    chmod((dir_ / ("inmsg/" + recordName)).c_str(), 0600);
  }

  // The BBS takes every whole message in INMSG and the parcel file it names.
  void take() {
    for (const std::string& file : listDir(dir_ / "inmsg")) {
      if (file == "parcel" || file.rfind(".loopbak", 0) == 0) continue;
      const std::string bytes = readFile(dir_ / ("inmsg/" + file));
      ++taken_[file];
      EXPECT_EQ(unlink((dir_ / ("inmsg/" + file)).c_str()), 0);
      const size_t at = bytes.find("Attachment: ");
      if (at == std::string::npos) continue;
      const std::string parcel = bytes.substr(at + 12, bytes.find("\r\n", at) - at - 12);
      EXPECT_EQ(readFile(dir_ / ("inmsg/parcel/" + parcel)), "file " + file.substr(1)) << file;
      EXPECT_EQ(unlink((dir_ / ("inmsg/parcel/" + parcel)).c_str()), 0) << parcel;
    }
  }

  RunResult run() const {
    RunOptions options;
    options.args = {dir_ / "outmsg/", dir_ / "inmsg/", "gate"};
    return runProgram(options);
  }

  const std::map<std::string, int>& taken() const { return taken_; }
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  ScopedTempDir dir_;
  std::map<std::string, int> taken_;
};

TEST(OldLayout, AKilledRunsSpoolIsTakenOverWithoutLossOrDoubling) {
  for (Killed killed :
       {Killed::kAtItsFirstRename, Killed::kAfterItsParcelFiles, Killed::kAtItsFirstDeletion}) {
    SCOPED_TRACE(static_cast<int>(killed));
    OldSpool spool(killed);
    // The BBS takes what it finds before the new run, then after it.
    spool.take();
    RunResult result = spool.run();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The recovery says what it finished, and nothing else is said.
    for (const std::string& line : testing::lines(result.err)) {
      EXPECT_NE(line.find(" delivered by a run that did not end "), std::string::npos) << line;
    }
    spool.take();
    std::map<std::string, int> once;
    for (int i = 0; i < kMessages; ++i) once[name(i)] = 1;
    EXPECT_EQ(spool.taken(), once) << "every message once";
    // Nothing of the old run's is left where the BBS looks, dot files
    // included; the attached files went with their messages.
    EXPECT_EQ(listDir(spool.path("inmsg")), std::vector<std::string>{"parcel"});
    EXPECT_TRUE(listDir(spool.path("inmsg/parcel")).empty());
    EXPECT_TRUE(listDir(spool.path("outmsg")).empty());
    EXPECT_TRUE(listDir(spool.path("files")).empty());
    EXPECT_EQ(listDir(spool.path("inmsg/.loopbak")), std::vector<std::string>{"lock"})
        << "no record left";
  }
}

}  // namespace
}  // namespace loopbak::testing
