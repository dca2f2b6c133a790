#include "convert/pending_deletions.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "convert/deletion_record.h"
#include "support/held_source.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::listDir;
using testing::readFile;
using testing::writeFile;

// The record's file as the pending deletions name it, or nothing.
std::optional<std::string> recordIn(const std::string& inmsg) {
  for (const std::string& name : listDir(inmsg)) {
    if (name.rfind(std::string(kRecordPrefix), 0) == 0) return name;
  }
  return std::nullopt;
}

// The names of the sources a record holds.
std::vector<std::string> namedIn(const std::string& path) {
  std::optional<std::vector<RecordedFile>> files = decodeRecord(readFile(path));
  EXPECT_TRUE(files.has_value()) << path;
  std::vector<std::string> names;
  if (files) {
    for (const RecordedFile& f : *files) names.push_back(f.name);
  }
  return names;
}

// A group of messages A, B, C with their inbound files staged; C's
// attachment failed, so it stays in OUTMSG and is not recorded.
struct RecordSpool : testing::Spool {
  RecordSpool() {
    for (const char* name : {"A", "B", "C"}) {
      writeFile(outmsg + name, std::string("mail ") + name);
      Delivery d;
      d.message.source = testing::holdSource(outmsg, name);
      EXPECT_TRUE(
          d.message.inbound.create(directories.inmsgWork(), directories.inmsg().fd.get(), name));
      d.message.keepSource = std::string(name) == "C";
      group.push_back(std::move(d));
    }
  }
  // INMSG's work directory, where the record lies.
  std::string work() const { return inmsg + ".loopbak/"; }
  void moveAllTo(DeliveryState state) {
    for (Delivery& d : group) d.state = state;
  }

  loopbak::Spool directories = loopbak::Spool::forRun(outmsg, inmsg);
  Group group;
};

// The record is staged before the data flush, published once every message
// it names is on its way, and the run's once the group is committed; it
// goes when the deletions are durable, or stays for the next run.
TEST(PendingDeletions, FollowsTheGroupFromItsStageToItsRemoval) {
  for (bool durable : {true, false}) {
    SCOPED_TRACE(durable ? "deletions durable" : "a flush failed");
    RecordSpool spool;
    PendingDeletions record(spool.directories);
    GroupRecord own;
    record.stage(spool.group, own);
    ASSERT_NE(own.stagedFile(), nullptr);
    EXPECT_EQ(recordIn(spool.work()), std::nullopt) << "only staged";
    spool.moveAllTo(DeliveryState::kParcelPublished);
    record.publish(spool.group, own);
    const std::optional<std::string> name = recordIn(spool.work());
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(namedIn(spool.work() + *name), (std::vector<std::string>{"A", "B"}));
    spool.moveAllTo(DeliveryState::kPublished);
    record.amend(spool.group, own);
    EXPECT_EQ(namedIn(spool.work() + *name), (std::vector<std::string>{"A", "B"}));
    record.committed(own);
    if (durable) {
      record.removeAll();
      EXPECT_EQ(recordIn(spool.work()), std::nullopt);
    } else {
      record.keepAll();
      record.removeAll();
      EXPECT_EQ(recordIn(spool.work()), name) << "kept for the next run";
    }
  }
}

// A named message that stops short must not be deleted on the record's word:
// before the inbound files the group goes without a record, after them the
// record is written anew without it, and an uncommitted group's record goes.
TEST(PendingDeletions, NamesNoMessageThatStoppedShort) {
  {
    RecordSpool spool;
    PendingDeletions record(spool.directories);
    GroupRecord own;
    record.stage(spool.group, own);
    spool.group[1].state = DeliveryState::kParcelPublished;
    record.publish(spool.group, own);
    EXPECT_EQ(recordIn(spool.work()), std::nullopt) << "A stopped before its parcel file";
  }
  {
    RecordSpool spool;
    PendingDeletions record(spool.directories);
    GroupRecord own;
    record.stage(spool.group, own);
    spool.moveAllTo(DeliveryState::kParcelPublished);
    record.publish(spool.group, own);
    spool.group[0].state = DeliveryState::kPublished;
    record.amend(spool.group, own);
    const std::optional<std::string> name = recordIn(spool.work());
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(namedIn(spool.work() + *name), std::vector<std::string>{"A"});
    record.notCommitted(own);
    EXPECT_EQ(recordIn(spool.work()), std::nullopt);
  }
  {
    RecordSpool spool;
    for (Delivery& d : spool.group) d.message.keepSource = true;
    PendingDeletions record(spool.directories);
    GroupRecord own;
    record.stage(spool.group, own);
    EXPECT_EQ(own.stagedFile(), nullptr) << "nothing to delete, nothing to record";
  }
}

}  // namespace
}  // namespace loopbak
