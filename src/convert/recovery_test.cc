#include "convert/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "convert/deletion_record.h"
#include "convert/old_layout.h"
#include "services/content_hash.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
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

// The next run deletes what the record names only while it is exactly what
// was delivered: not a file rewritten since (even at the same size and time
// stamps), not a read-only one, not another file under the name; then the
// record goes. A record that another user could have written is not followed.
TEST(Recovery, DeletesOnlyWhatIsStillAsDelivered) {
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

  const Spool directories = Spool::forRun(spool.outmsg, spool.inmsg);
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

// The records go before the sweep: a message whose inbound file still
// stands under its temporary name was never published, and its source must
// stay. Swept first, that name would be gone and the source deleted
// undelivered. A spool of the earlier layout, whose records, temporary
// names and parcel temporaries stood in INMSG and parcel themselves, is
// finished as the old recovery would and swept: nothing of it is left
// where the BBS looks.
TEST(Recovery, FinishesTheRecordsBeforeItSweeps) {
  struct Layout {
    const char* name;
    std::string records;            // under INMSG: where the records and staged names lie
    std::string parcelTemporaries;  // under INMSG
    std::string_view recordPrefix;
  };
  for (const Layout& layout : {Layout{"work directory", ".loopbak/", ".loopbak/", kRecordPrefix},
                               Layout{"earlier layout", "", "parcel/", kOldRecordPrefix}}) {
    SCOPED_TRACE(layout.name);
    testing::Spool spool;
    writeFile(spool.outmsg + "UNPUBLISHED", "never published");
    writeFile(spool.outmsg + "PUBLISHED", "published");
    RecordedFile unpublished = recorded(spool.outmsg, "UNPUBLISHED", false);
    unpublished.stagedName = ".loopbak-UNPUBLISHED";
    RecordedFile published = recorded(spool.outmsg, "PUBLISHED", false);
    published.stagedName = ".loopbak-PUBLISHED";
    const Spool directories = Spool::forRun(spool.outmsg, spool.inmsg);
    const std::string records = spool.inmsg + layout.records;
    writeFile(records + ".loopbak-UNPUBLISHED", "staged");
    writeFile(records + ".loopbak-other", "a killed run's");
    writeFile(spool.inmsg + layout.parcelTemporaries + ".loopbak-parcel", "a killed run's");
    writeFile(records + std::string(layout.recordPrefix) + "1",
              encodeRecord({unpublished, published}));
    chmod((records + std::string(layout.recordPrefix) + "1").c_str(), 0600);

    recoverLeftovers(directories);
    EXPECT_TRUE(exists(spool.outmsg + "UNPUBLISHED"));
    EXPECT_FALSE(exists(spool.outmsg + "PUBLISHED"));
    EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"});
    EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
    EXPECT_TRUE(listDir(spool.inmsg + ".loopbak").empty());
  }
}

// INMSG is flushed on its own, for the run to call only when mail waits; a
// failed flush is given back, so that nothing is delivered.
TEST(Recovery, MakingInmsgDurableFlushesItOrSaysWhyNot) {
  testing::Spool spool;
  const Spool directories = Spool::forRun(spool.outmsg, spool.inmsg);
  {
    sys::ScopedFault trace({sys::Call::kAny, -1, 0});
    EXPECT_TRUE(makeInmsgDurable(directories).ok());
    EXPECT_EQ(sys::callsSeen(sys::Call::kFsync), 1);
  }
  sys::ScopedFault failing({sys::Call::kFsync, 0, EIO});
  Status flushed = makeInmsgDurable(directories);
  EXPECT_EQ(flushed.step(), Step::kFlush);
  EXPECT_EQ(flushed.error(), EIO);
}

}  // namespace
}  // namespace loopbak
