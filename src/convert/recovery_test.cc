#include "convert/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/deletion_record.h"
#include "convert/old_layout.h"
#include "platform/lasting_identity.h"
#include "services/content_hash.h"
#include "support/earlier_record.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::earlierRecord;
using testing::exists;
using testing::listDir;
using testing::writeFile;

// What a run records of a file it delivered: where it is, its stamp, what
// names it across a reboot, and the hash of its bytes (an attached file's
// stamp tells, as a run records it): XXH3, or the older hash of the
// earlier formats.
RecordedFile recorded(const std::string& directory, const std::string& name, bool attachment,
                      RecordHash with = RecordHash::kXxh3) {
  const std::string path = directory + name;
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  RecordedFile file{directory, name, stampOf(info)};
  int fd = open(path.c_str(), O_RDONLY);
  file.lasting = lastingIdentityOf(fd);
  file.length = attachment ? 0 : static_cast<uint64_t>(info.st_size);
  const off_t length = static_cast<off_t>(file.length);
  file.hash =
      (with == RecordHash::kXxh3 ? fastHashOfFile(fd, length) : hashOfFile(fd, length)).value_or(0);
  file.hashedWith = with;
  close(fd);
  file.attachment = attachment;
  return file;
}

// Rewrites the first bytes of the file at `path` at its length and puts its
// access and modification times back.
void rewriteInPlace(const std::string& path) {
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, "DELIVERED", 9, 0), 9);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  futimens(fd, times);
  close(fd);
}

// Writes `bytes` as record `name` of the spool, as a run leaves it.
void putRecord(const testing::Spool& spool, const std::string& name, const std::string& bytes) {
  const std::string path = spool.inmsg + std::string(kRecordPrefix) + name;
  writeFile(path, bytes);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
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
  rewriteInPlace(out + "REWRITTEN");
  record[1].stamp = recorded(out, "REWRITTEN", false).stamp;  // a stamp that cannot tell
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

  Diagnostics said;
  const Recovered recovered = finishRecordedDeletions(directories, said);
  EXPECT_EQ(recovered.messages, 2);
  EXPECT_EQ(recovered.attachments, 1);
  EXPECT_FALSE(recovered.unreadable);
  EXPECT_TRUE(said.lines().empty()) << said.lines()[0];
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

    Diagnostics said;
    EXPECT_TRUE(recoverLeftovers(directories, said));
    EXPECT_TRUE(exists(spool.outmsg + "UNPUBLISHED"));
    EXPECT_FALSE(exists(spool.outmsg + "PUBLISHED"));
    EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"});
    EXPECT_TRUE(listDir(spool.inmsg + "parcel").empty());
    EXPECT_TRUE(listDir(spool.inmsg + ".loopbak").empty());
  }
}

// An attached file moved by a link has its parcel name as its one other
// name: it goes only once parcel is flushed, so that no power cut can leave
// the file with neither name. Where that flush fails, it stays, and so does
// the record.
TEST(Recovery, DeletesALinkedAttachedFileOnlyOnceItsParcelNameIsDurable) {
  testing::Spool spool;
  const std::string files = spool.dir / "files/", parcel = spool.dir / "inmsg/parcel/";
  for (bool parcelFlushFails : {true, false}) {
    SCOPED_TRACE(parcelFlushFails ? "the flush of parcel fails" : "parcel flushed");
    writeFile(spool.outmsg + "M", "delivered");
    writeFile(files + "F", "attached");
    ASSERT_EQ(link((files + "F").c_str(), (parcel + "M").c_str()), 0);
    RecordedFile attached = recorded(files, "F", true);
    attached.linked = true;
    const Spool directories = Spool::forRun(spool.outmsg, spool.inmsg);
    ASSERT_TRUE(writeRecord(directories, std::string(kRecordPrefix) + "1",
                            {recorded(spool.outmsg, "M", false), attached}));
    // The first flush is OUTMSG's, after the message's deletion; the second parcel's.
    sys::ScopedFault fault(parcelFlushFails ? sys::Fault{sys::Call::kFsync, 2, EIO}
                                            : sys::Fault{sys::Call::kAny, -1, 0});
    Diagnostics said;
    finishRecordedDeletions(directories, said);
    std::vector<std::string> flushes;
    for (const std::string& call : sys::callTrace()) {
      if (call.rfind("fsync ", 0) == 0 || call.rfind("unlink", 0) == 0) flushes.push_back(call);
    }
    EXPECT_FALSE(exists(spool.outmsg + "M"));
    EXPECT_EQ(exists(files + "F"), parcelFlushFails);
    // The record stays for the next run while the flush fails.
    EXPECT_EQ(listDir(spool.inmsg + ".loopbak").size(), parcelFlushFails ? 1u : 0u);
    if (!parcelFlushFails) {
      // parcel's flush, then the deletion of the file's old name.
      auto parcelFlush = std::find_if(flushes.begin(), flushes.end(), [](const std::string& c) {
        // parcel is held from before the trace began, so it may show by no path.
        return c.rfind("fsync ", 0) == 0 && c.find("/outmsg/") == std::string::npos &&
               c.find("/files/") == std::string::npos;
      });
      auto deletion = std::find_if(flushes.begin(), flushes.end(), [](const std::string& c) {
        return c.rfind("unlink", 0) == 0 && c.find("/F") != std::string::npos;
      });
      ASSERT_NE(deletion, flushes.end());
      EXPECT_LT(parcelFlush - flushes.begin(), deletion - flushes.begin())
          << ::testing::PrintToString(flushes);
    }
    sys::disarmFaults();
    unlink((parcel + "M").c_str());
    unlink((files + "F").c_str());
    unlink((spool.inmsg + ".loopbak/" + std::string(kRecordPrefix) + "1").c_str());
  }
}

// A reboot may number the disks anew: a record whose device numbers no
// longer hold still finishes what it names, neither leaving a message to be
// delivered again nor deleting another file or one rewritten since. So do
// records of the earlier formats, hashed with the older hash: their
// messages are told by their bytes, inode and times; the attached files of
// format 1, told by nothing that survives the renumbering, stay (a surplus
// file, never a wrong deletion).
TEST(Recovery, ARecordOfEachFormatStillHoldsOnceTheDevicesAreNumberedAnew) {
  for (int format : {3, 2, 1}) {
    SCOPED_TRACE("format " + std::to_string(format));
    const RecordHash with = format == 3 ? RecordHash::kXxh3 : RecordHash::kOlder;
    testing::Spool spool;
    const std::string out = spool.outmsg, files = spool.dir / "files/";
    writeFile(out + "M", "delivered M");
    writeFile(out + "REPLACED", "delivered REPLACED");
    writeFile(out + "REWRITTEN", "delivered REWRITTEN");
    writeFile(files + "ATTACHED", "attached bytes");
    std::vector<RecordedFile> record = {
        recorded(out, "M", false, with), recorded(files, "ATTACHED", true, with),
        recorded(out, "REPLACED", false, with), recorded(out, "REWRITTEN", false, with)};
    for (RecordedFile& f : record) f.stamp.identity.device ^= 0x5a5a;
    // Made anew under its name: the same bytes, another file.
    unlink((out + "REPLACED").c_str());
    writeFile(out + "REPLACED", "delivered REPLACED");
    // The same length, the old time stamps put back, and a stamp taken
    // after: only the bytes tell.
    rewriteInPlace(out + "REWRITTEN");
    record[3].stamp = recorded(out, "REWRITTEN", false, with).stamp;
    record[3].stamp.identity.device ^= 0x5a5a;
    putRecord(spool, "1", format == 3 ? encodeRecord(record) : earlierRecord(record, format));

    const Spool directories = Spool::resolve(spool.outmsg, spool.inmsg);
    Diagnostics said;
    const Recovered recovered = finishRecordedDeletions(directories, said);
    EXPECT_TRUE(said.lines().empty()) << said.lines()[0];
    EXPECT_EQ(recovered.messages, 1);
    EXPECT_FALSE(exists(out + "M")) << "else delivered again";
    EXPECT_TRUE(exists(out + "REPLACED"));
    EXPECT_TRUE(exists(out + "REWRITTEN"));
    // Where the file system tells neither birth time nor id, only the
    // device could have told.
    const bool told = format != 1 && (record[1].lasting.born || record[1].lasting.fileSystem != 0);
    EXPECT_EQ(exists(files + "ATTACHED"), !told);
    EXPECT_EQ(recovered.attachments, told ? 1 : 0);
    EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"});
  }
}

// A record is checked before it is followed: only absolute directories
// that a run could have written, and names of single entries. One that
// fails is removed without being followed and said at err; one whose
// messages lie outside this OUTMSG (another spool's, with this INMSG) is
// kept for its own run.
TEST(Recovery, ARecordIsCheckedBeforeItIsFollowed) {
  struct Case {
    const char* name;
    std::function<void(std::vector<RecordedFile>&, const testing::Spool&)> forge;
    std::string said;  // what the line says after the record's path
    bool kept;
  };
  const Case cases[] = {
      {"a relative directory",
       [](std::vector<RecordedFile>& r, const testing::Spool&) { r[0].directory = "outmsg/"; },
       ": a record of pending deletions that names a directory that is not absolute: removed, "
       "not followed",
       false},
      {"a directory cut by a NUL",
       [](std::vector<RecordedFile>& r, const testing::Spool& s) {
         r[0].directory = s.outmsg + std::string("\0/", 2);
       },
       ": a record of pending deletions that names a directory that holds a NUL byte: removed, "
       "not followed",
       false},
      {"a name that climbs out",
       [](std::vector<RecordedFile>& r, const testing::Spool&) { r[1].name = ".."; },
       ": a record of pending deletions that names a name that is no single entry of its "
       "directory: removed, not followed",
       false},
      {"an attached file first",
       [](std::vector<RecordedFile>& r, const testing::Spool&) { std::swap(r[0], r[1]); },
       ": a record of pending deletions that names an attached file that follows no message: "
       "removed, not followed",
       false},
      {"another directory as OUTMSG",
       [](std::vector<RecordedFile>& r, const testing::Spool& s) {
         r[0].directory = s.dir / "files/";
       },
       ": a record of pending deletions that names messages outside OUTMSG: kept, not followed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Spool spool;
    const std::string files = spool.dir / "files/";
    writeFile(spool.outmsg + "M", "delivered");
    writeFile(files + "M", "not a message");
    writeFile(files + "ATTACHED", "attached");
    std::vector<RecordedFile> record = {recorded(spool.outmsg, "M", false),
                                        recorded(files, "ATTACHED", true)};
    c.forge(record, spool);
    putRecord(spool, "1", encodeRecord(record));
    const Spool directories = Spool::resolve(spool.outmsg, spool.inmsg);
    Diagnostics said;
    const Recovered recovered = finishRecordedDeletions(directories, said);
    EXPECT_EQ(recovered.messages + recovered.attachments, 0);
    EXPECT_FALSE(recovered.unreadable);
    EXPECT_TRUE(exists(spool.outmsg + "M"));
    EXPECT_TRUE(exists(files + "M"));
    EXPECT_TRUE(exists(files + "ATTACHED"));
    EXPECT_EQ(said.lines(),
              std::vector<std::string>{spool.inmsg + std::string(kRecordPrefix) + "1" + c.said});
    EXPECT_TRUE(said.isRunFailure(0));
    EXPECT_EQ(exists(spool.inmsg + std::string(kRecordPrefix) + "1"), c.kept);
  }
}

// A record that cannot be read (a failing disk) may name any message as
// delivered: it is kept and said at err, nothing it could name is deleted,
// and the recovery says that nothing may be converted; the temporary files
// it may name stay too.
TEST(Recovery, ARecordThatCannotBeReadIsKeptAndSaid) {
  testing::Spool spool;
  writeFile(spool.outmsg + "M", "delivered");
  writeFile(spool.inmsg + ".loopbak-M", "staged");
  putRecord(spool, "1", encodeRecord({recorded(spool.outmsg, "M", false)}));
  const std::string path = spool.inmsg + std::string(kRecordPrefix) + "1";
  const Spool directories = Spool::resolve(spool.outmsg, spool.inmsg);
  Diagnostics said;
  {
    sys::ScopedFault failing({sys::Call::kRead, 0, EIO});
    EXPECT_FALSE(recoverLeftovers(directories, said));
  }
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(spool.outmsg + "M"));
  EXPECT_TRUE(exists(spool.inmsg + ".loopbak-M"));
  ASSERT_EQ(said.lines().size(), 1u);
  EXPECT_EQ(said.lines()[0], path + ": read: " + std::strerror(EIO) +
                                 " (kept; nothing is converted until it can be read, so that no "
                                 "message it names is delivered twice)");
  EXPECT_TRUE(said.isRunFailure(0));

  // Once it can be read, it is finished.
  Diagnostics later;
  EXPECT_TRUE(recoverLeftovers(directories, later));
  EXPECT_FALSE(exists(path));
  EXPECT_FALSE(exists(spool.outmsg + "M"));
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
