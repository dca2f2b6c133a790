#include "convert/deletion_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "services/content_hash.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::writeFile;

// What a run records of a file it delivered: where it is, its stamp, and the
// hash of its bytes.
RecordedFile recorded(const std::string& directory, const std::string& name, bool attachment) {
  const std::string path = directory + name;
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  RecordedFile file{directory, name, stampOf(info)};
  int fd = open(path.c_str(), O_RDONLY);
  file.length = static_cast<uint64_t>(info.st_size);
  file.hash = hashOfFile(fd, info.st_size).value_or(0);
  close(fd);
  file.attachment = attachment;
  return file;
}

TEST(DeletionRecord, ReadsBackWhatWasWrittenAndNothingTornOrAltered) {
  RecordedFile odd{"/dir with blank/\n\\x/", "M\r\n0001", {}};
  odd.stamp.identity = {2049, 1234567};
  odd.stamp.size = 42;
  odd.stamp.modified = {1700000000, 123456789};
  odd.stamp.changed = {1700000001, 5};
  odd.length = 42;
  odd.hash = 0xfedcba9876543210ull;
  RecordedFile linked = odd;
  linked.name = "A";
  linked.linked = true;
  linked.attachment = true;
  const std::string bytes = encodeRecord({odd, linked});
  std::optional<std::vector<RecordedFile>> read = decodeRecord(bytes);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].directory, odd.directory);
  EXPECT_EQ((*read)[0].name, odd.name);
  EXPECT_EQ((*read)[0].stamp.identity, odd.stamp.identity);
  EXPECT_EQ((*read)[0].stamp.changed.tv_nsec, 5);
  EXPECT_EQ((*read)[0].hash, odd.hash);
  EXPECT_FALSE((*read)[0].linked);
  EXPECT_TRUE((*read)[1].linked);
  EXPECT_TRUE((*read)[1].attachment);

  std::string flipped = bytes;
  flipped[bytes.size() / 2] ^= 1;
  for (const std::string& torn :
       {bytes.substr(0, bytes.size() - 1), bytes.substr(0, bytes.size() / 2), std::string(),
        flipped, std::string(bytes.size(), '\0')}) {
    EXPECT_FALSE(decodeRecord(torn).has_value()) << torn;
  }
}

// The next run deletes what the record names only while it is exactly what
// was delivered: not a file rewritten since (even at the same size and time
// stamps), not a read-only one, not another file under the name; then the
// record goes. A record that another user could have written is not followed.
TEST(DeletionRecord, TheNextRunDeletesOnlyWhatIsStillAsDelivered) {
  testing::Spool spool;
  const std::string out = spool.outmsg, files = spool.dir / "files/";
  for (const char* name : {"SAME", "REWRITTEN", "READONLY", "REPLACED", "CARRIER"}) {
    writeFile(out + name, std::string("delivered ") + name);
  }
  writeFile(files + "ATTACHED", "attached bytes");
  writeFile(files + "KEPT", "attached to a message that stays");
  std::vector<RecordedFile> record;
  for (const char* name : {"SAME", "REWRITTEN", "READONLY", "REPLACED"}) {
    record.push_back(recorded(out, name, false));
  }
  // An attached file goes with the message listed before it, or stays with it.
  record.push_back(recorded(files, "KEPT", true));
  record.push_back(recorded(out, "CARRIER", false));
  record.push_back(recorded(files, "ATTACHED", true));
  // The same length, the old time stamps put back: only the bytes tell.
  {
    struct stat before {};
    stat((out + "REWRITTEN").c_str(), &before);
    int fd = open((out + "REWRITTEN").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, "DELIVERED", 9, 0), 9);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    futimens(fd, times);
    close(fd);
    record[1].stamp = recorded(out, "REWRITTEN", false).stamp;  // a stamp that cannot tell
  }
  chmod((out + "READONLY").c_str(), 0444);
  record[2].stamp = recorded(out, "READONLY", false).stamp;
  unlink((out + "REPLACED").c_str());
  writeFile(out + "REPLACED", "a new message of that name");

  const Spool directories = Spool::resolve(spool.outmsg, spool.inmsg);
  ASSERT_TRUE(writeRecord(directories, std::string(kRecordPrefix) + "1", record));
  // Another's record, or one the BBS could have written, is no run's.
  ASSERT_TRUE(writeRecord(directories, std::string(kRecordPrefix) + "2", record));
  chmod((spool.inmsg + std::string(kRecordPrefix) + "2").c_str(), 0666);
  unlink((out + "SAME").c_str());
  writeFile(out + "SAME", "delivered SAME");  // as it was, but another file
  record[0] = recorded(out, "SAME", false);
  ASSERT_TRUE(writeRecord(directories, std::string(kRecordPrefix) + "3", {record[0]}));

  EXPECT_EQ(finishRecordedDeletions(directories), 3);
  EXPECT_FALSE(exists(out + "SAME"));
  EXPECT_FALSE(exists(out + "CARRIER"));
  EXPECT_FALSE(exists(files + "ATTACHED"));
  EXPECT_TRUE(exists(files + "KEPT"));
  EXPECT_TRUE(exists(out + "REWRITTEN"));
  EXPECT_TRUE(exists(out + "READONLY"));
  EXPECT_EQ(testing::readFile(out + "REPLACED"), "a new message of that name");
  EXPECT_EQ(testing::listDir(spool.inmsg), std::vector<std::string>{"parcel"});
}

}  // namespace
}  // namespace loopbak
