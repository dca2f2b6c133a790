// Every system call of a conversion is made to fail in turn; whatever fails,
// no message or attached file may be lost or half-delivered.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>

#include "convert/attachment.h"
#include "convert/conversion.h"
#include "convert/deletion_record.h"
#include "convert/delivery_group.h"
#include "platform/sys.h"
#include "services/staged_file.h"
#include "support/fault_injection.h"
#include "support/file_times.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::listDir;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

// Converts the spool's files `names` in one run, as the program does; gives
// the run's diagnostics, and in `processed` how many messages it delivered.
std::vector<std::string> convertNames(const testing::Spool& spool,
                                      const std::vector<std::string>& names,
                                      const std::string& gtwnme = "G",
                                      long long* processed = nullptr) {
  testing::WorkingScreen working;
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  Conversion conversion(directories, gtwnme, working.screen, diagnostics);
  for (auto& name : names) conversion.pass(spool.outmsg + name);
  conversion.finish();
  if (processed != nullptr) *processed = conversion.processed();
  return diagnostics.lines();
}

struct Message {
  std::string name;
  std::string outbound;
  std::string inbound;     // when delivered with its attachment
  std::string attachment;  // host path, empty when none
  std::string attachmentBytes;
};

class FaultSpool {
 public:
  FaultSpool() {
    add("A1", "files/one.txt", "attached one\r\n");
    add("B2", "", "");
    add("C3", "files/three.bin", std::string(70000, '\x7f'));
  }

  const std::string& outmsg() const { return spool_.outmsg; }
  const std::string& inmsg() const { return spool_.inmsg; }
  const std::vector<Message>& messages() const { return messages_; }

  // Gives the run's diagnostics.
  std::vector<std::string> convert() {
    return convertNames(spool_, listDir(dir_ / "outmsg"), "GATE");
  }

  // The state after any run, faulty or not.
  void expectNothingLost() const {
    for (auto& m : messages_) {
      SCOPED_TRACE(m.name);
      std::string source = outmsg() + m.name, target = inmsg() + m.name;
      bool waiting = exists(source);
      if (waiting) {
        EXPECT_EQ(readFile(source), m.outbound);
      }
      if (exists(target)) {
        std::string inbound = readFile(target);
        // A notice is acceptable only while the message waits for a retry.
        bool complete = inbound == m.inbound || (waiting && inbound == withNotice(m));
        EXPECT_TRUE(complete) << inbound.substr(0, 200);
      } else {
        EXPECT_TRUE(waiting) << "message lost";
      }
      if (!m.attachment.empty() && !exists(m.attachment)) {
        EXPECT_EQ(readFile(inmsg() + "parcel/" + m.name), m.attachmentBytes);
        EXPECT_EQ(testing::modifiedTime(inmsg() + "parcel/" + m.name), kAttachmentTime);
        EXPECT_EQ(readFile(target), m.inbound);
        EXPECT_FALSE(waiting) << "attachment gone while the message waits";
      }
    }
    for (auto d : {"inmsg", "inmsg/parcel"}) {
      for (auto& name : listDir(dir_ / d)) {
        EXPECT_NE(name.rfind(std::string(kTempPrefix), 0), 0u) << "temporary file left: " << name;
      }
    }
  }

  // After a clean run. An attached file may stay only where the faulty run
  // said it left it in place.
  void expectAllDelivered(const std::vector<std::string>& faultyRun = {}) const {
    EXPECT_TRUE(listDir(dir_ / "outmsg").empty());
    for (auto& m : messages_) {
      EXPECT_EQ(readFile(inmsg() + m.name), m.inbound);
      if (!m.attachment.empty()) {
        bool leftInPlace = false;
        for (auto& line : faultyRun) {
          leftInPlace |=
              line.find("attached file " + m.attachment + " left in place") != std::string::npos;
        }
        if (leftInPlace)
          EXPECT_EQ(readFile(m.attachment), m.attachmentBytes);
        else
          EXPECT_FALSE(exists(m.attachment));
        EXPECT_EQ(readFile(inmsg() + "parcel/" + m.name), m.attachmentBytes);
        EXPECT_EQ(testing::modifiedTime(inmsg() + "parcel/" + m.name), kAttachmentTime);
      }
    }
  }

  // The calls of a clean run, in order.
  std::vector<std::string> traceOfARun() {
    sys::ScopedFault trace({sys::Call::kAny, -1, 0});
    convert();
    return sys::callTrace();
  }

  std::string dir(const char* name) const { return dir_ / name; }

 private:
  static constexpr time_t kAttachmentTime = 700000000;

  void add(const std::string& name, const std::string& attachment, const std::string& bytes) {
    Message m{name, "", "", attachment.empty() ? "" : dir_ / attachment, bytes};
    m.outbound = "MCB-Type: 1\r\nTo: @" + name + "\r\n";
    m.inbound = "NDN: Y\r\nType: 1\r\nTo: {MBBS: " + name + "}\r\n";
    if (!attachment.empty()) {
      writeFile(m.attachment, bytes);
      testing::setModified(m.attachment, kAttachmentTime);
      m.outbound += "Attachment-name: " + m.attachment + "\r\n";
      m.inbound += "Attachment: " + name + "\r\n";
    }
    m.outbound += "body " + name + "\r\n";
    m.inbound += "body " + name + "\r\n";
    writeFile(outmsg() + name, m.outbound);
    messages_.push_back(m);
  }

  std::string withNotice(const Message& m) const {
    return "NDN: Y\r\nType: 1\r\nTo: {MBBS: " + m.name + "}\r\n" +
           attachmentNotice(m.attachment, outmsg() + m.name) + std::string(kMessageMarker) +
           "\r\nbody " + m.name + "\r\n";
  }

  testing::Spool spool_;
  const ScopedTempDir& dir_ = spool_.dir;
  std::vector<Message> messages_;
};

TEST(DeliveryFaults, EveryFailingCallLosesNothing) {
  for (int error : {ENOSPC, EIO}) {
    bool struck = true;
    long n = 1;
    for (; struck; ++n) {
      SCOPED_TRACE("error " + std::to_string(error) + ", call " + std::to_string(n));
      FaultSpool spool;
      std::vector<std::string> diagnostics;
      {
        sys::ScopedFault fault({sys::Call::kAny, n, error});
        diagnostics = spool.convert();
        struck = sys::faultStruck();
      }
      spool.expectNothingLost();
      spool.convert();
      spool.expectAllDelivered(diagnostics);
      if (HasFailure()) return;
    }
    EXPECT_GT(n, 40) << "the run makes suspiciously few system calls";
  }
}

// The sources of a group are deleted from several threads at once; what
// could not be deleted is still reported in the order of the messages, and
// then, once, what every later run does with them.
TEST(DeliveryFaults, FailedDeletionsAreReportedInMessageOrder) {
  testing::Spool spool;
  std::vector<std::string> names = spool.fill(100);
  std::vector<std::string> expected;
  for (size_t i = 0; i < names.size(); i += 3) {
    chmod((spool.outmsg + names[i]).c_str(), 0444);
    expected.push_back(spool.outmsg + names[i] + ": delivered, not deleted: the file is read-only");
  }
  expected.push_back(spool.dir / "outmsg" +
                     ": 34 read-only messages were delivered and stay in OUTMSG: every run "
                     "delivers them again until they are made writable (chmod u+w) or removed");
  long long processed = 0;
  EXPECT_EQ(convertNames(spool, names, "G", &processed), expected);
  EXPECT_EQ(listDir(spool.dir / "outmsg").size(), 34u);
  EXPECT_EQ(processed, 100);
}

// An OUTMSG that refuses every deletion (a read-only mount, a directory the
// run may not write) is named once, with the system's reason.
TEST(DeliveryFaults, OutmsgThatRefusesDeletionsIsNamedOnce) {
  for (int error : {EROFS, EACCES, EPERM}) {
    SCOPED_TRACE(errorText(error));
    testing::Spool spool;
    std::vector<std::string> names = spool.fill(3);
    std::vector<std::string> lines;
    {
      sys::ScopedFault fault({sys::Call::kUnlink, 0, error});
      lines = convertNames(spool, names);
    }
    std::vector<std::string> expected;
    expected.reserve(names.size() + 1);
    for (const std::string& name : names) {
      expected.push_back(spool.outmsg + name + ": delivered, not deleted: " + errorText(error));
    }
    expected.push_back(spool.dir / "outmsg" +
                       ": 3 messages were delivered and stay in OUTMSG, which refuses deletions (" +
                       errorText(error) +
                       "): every run delivers them again until OUTMSG is mounted read-write or "
                       "the run's user may write to it");
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(listDir(spool.dir / "outmsg"), names);
    // Every unlink fails here, the work directory's too: the record of the
    // group's deletions stays there, out of the BBS's sight.
    EXPECT_EQ(listDir(spool.dir / "inmsg").size(), 4u) << "the messages and parcel";
    std::vector<std::string> work = listDir(spool.dir / "inmsg/.loopbak");
    EXPECT_EQ(std::count_if(work.begin(), work.end(),
                            [](const std::string& name) {
                              return name.rfind(std::string(kRecordPrefix), 0) == 0;
                            }),
              1);
    EXPECT_EQ(work.size(), 1u);
  }
}

TEST(DeliveryFaults, EveryFailedFlushKeepsTheSources) {
  FaultSpool spool;
  {
    sys::ScopedFault fault({sys::Call::kFsync, 0, EIO});
    spool.convert();
  }
  for (auto& m : spool.messages()) EXPECT_TRUE(exists(spool.outmsg() + m.name));
  spool.expectNothingLost();
  spool.convert();
  spool.expectAllDelivered();
}

// Index of the first trace entry equal to `entry`, or of one that begins
// with it when `prefix`; the trace's size when there is none.
size_t indexOf(const std::vector<std::string>& trace, const std::string& entry,
               bool prefix = false) {
  for (size_t i = 0; i < trace.size(); ++i) {
    if (prefix ? trace[i].rfind(entry, 0) == 0 : trace[i] == entry) return i;
  }
  return trace.size();
}

// Nothing is renamed before it is flushed, and nothing deleted before what
// replaces it is durable: data, rename, directory, source, OUTMSG, attachment.
TEST(DeliveryOrder, FlushesComeBeforeRenamesAndDeletions) {
  FaultSpool spool;
  std::vector<std::string> trace = spool.traceOfARun();
  spool.expectAllDelivered();
  // One flush of the file system, told by one of the staged files.
  size_t dataFlush = indexOf(trace, "syncfs " + spool.inmsg() + ".loopbak/.loopbak-", true);
  // The record's name, in the work directory, before any inbound file.
  size_t recordFlush = indexOf(trace, "fsync " + spool.inmsg() + ".loopbak");
  size_t inboxFlush = indexOf(trace, "fsync " + spool.inmsg());
  size_t parcelFlush = indexOf(trace, "fsync " + spool.inmsg() + "parcel");
  size_t outboxFlush = indexOf(trace, "fsync " + spool.outmsg());
  ASSERT_LT(dataFlush, trace.size());
  ASSERT_LT(outboxFlush, trace.size());
  for (auto& m : spool.messages()) {
    SCOPED_TRACE(m.name);
    size_t renamed = indexOf(trace, "rename " + spool.inmsg() + m.name);
    size_t deleted = indexOf(trace, "unlink " + spool.outmsg() + m.name);
    EXPECT_LT(dataFlush, renamed);
    EXPECT_LT(recordFlush, renamed);
    EXPECT_LT(renamed, inboxFlush);
    EXPECT_LT(inboxFlush, deleted);
    EXPECT_LT(deleted, outboxFlush);
    if (m.attachment.empty()) continue;
    size_t parcelRenamed = indexOf(trace, "rename " + spool.inmsg() + "parcel/" + m.name);
    EXPECT_LT(dataFlush, parcelRenamed);
    EXPECT_LT(parcelRenamed, renamed);
    EXPECT_LT(parcelRenamed, parcelFlush);
    EXPECT_LT(parcelFlush, renamed);
    EXPECT_LT(outboxFlush, indexOf(trace, "unlink " + m.attachment));
  }
}

TEST(DeliveryOrder, OneMessageIsFlushedToo) {
  testing::Spool spool;
  writeFile(spool.outmsg + "M", "x\r\n");
  std::vector<std::string> trace;
  {
    sys::ScopedFault tracing({sys::Call::kAny, -1, 0});
    convertNames(spool, {"M"});
    trace = sys::callTrace();
  }
  // With the record of its deletion the group has two files: one flush of
  // their file system.
  EXPECT_LT(std::min(indexOf(trace, "fsync " + spool.inmsg + ".loopbak/.loopbak-", true),
                     indexOf(trace, "syncfs " + spool.inmsg + ".loopbak/.loopbak-", true)),
            indexOf(trace, "rename " + spool.inmsg + "M"));
  EXPECT_LT(indexOf(trace, "fsync " + spool.inmsg), indexOf(trace, "unlink " + spool.outmsg + "M"));
}

TEST(DeliveryOrder, GroupsAreBounded) {
  sys::raiseDescriptorLimit(descriptorsForFullGroups());
  if (sys::descriptorLimit() < descriptorsForFullGroups()) GTEST_SKIP() << "too few descriptors";
  testing::Spool spool;
  std::vector<std::string> names = spool.fill(1025);
  long flushes, outboxFlushes;
  size_t lastUnlink, outboxFlush;
  {
    sys::ScopedFault tracing({sys::Call::kAny, -1, 0});
    convertNames(spool, names);
    const std::vector<std::string>& trace = sys::callTrace();
    flushes = std::count(trace.begin(), trace.end(), "fsync " + spool.inmsg);
    outboxFlushes = std::count(trace.begin(), trace.end(), "fsync " + spool.outmsg);
    lastUnlink = std::find_if(trace.rbegin(), trace.rend(),
                              [&](const std::string& entry) {
                                return entry.rfind("unlink " + spool.outmsg, 0) == 0;
                              })
                     .base() -
                 trace.begin();
    outboxFlush = indexOf(trace, "fsync " + spool.outmsg);
  }
  // 1,025 messages in groups of at most 512 take three directory flushes.
  EXPECT_EQ(flushes, 3);
  // With no attached file waiting on them, their deletions take one flush of
  // OUTMSG, after the last of them.
  EXPECT_EQ(outboxFlushes, 1);
  EXPECT_GE(outboxFlush, lastUnlink);
}

}  // namespace
}  // namespace loopbak
