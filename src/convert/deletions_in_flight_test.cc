#include "convert/deletions_in_flight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/held_source.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::exists;
using testing::ScopedTempDir;
using testing::writeFile;

// A committed group of `count` messages M0, M1, ... whose sources lie in
// `directory`; the messages named in `kept` stay in OUTMSG, and those in
// `notCommitted` never reached INMSG.
Group committedGroup(const std::string& directory, int count, std::vector<int> kept = {},
                     std::vector<int> notCommitted = {}) {
  Group group;
  for (int i = 0; i < count; ++i) {
    const std::string name = "M" + std::to_string(i);
    writeFile(directory + name, "mail " + name);
    Delivery d;
    d.message.source = testing::holdSource(directory, name);
    d.message.keepSource = std::find(kept.begin(), kept.end(), i) != kept.end();
    const bool committed =
        std::find(notCommitted.begin(), notCommitted.end(), i) == notCommitted.end();
    d.state = committed ? DeliveryState::kCommitted : DeliveryState::kPublished;
    group.push_back(std::move(d));
  }
  return group;
}

// The committed messages are taken and the group released; finish gives
// them back with one outcome for each source to delete, in message order,
// and only those sources are gone, unlinked in message order and no longer
// held; one written since it was read stays, still held. One source or
// many: the crew or the calling thread, the same outcome.
TEST(DeletionsInFlight, DeletesTheCommittedSourcesAndTellsThemInOrder) {
  for (int count : {1, 2, 9, 40}) {
    SCOPED_TRACE(count);
    ScopedTempDir dir;
    const std::string directory = dir.path() + "/";
    DeletionsInFlight deletions;
    Group group = count == 1 ? committedGroup(directory, 1)
                             : committedGroup(directory, count, {1}, {count - 1});
    const int changed = count > 2 ? 3 : -1;
    if (changed >= 0) writeFile(directory + "M3", "rewritten, longer than before");
    std::vector<std::string> unlinked;
    CommittedGroup* done = nullptr;
    {
      sys::ScopedFault trace({sys::Call::kUnlink, -1, 0});
      deletions.start(group);
      EXPECT_TRUE(group.empty());
      done = &deletions.finish();
      for (const std::string& call : sys::callTrace()) {
        if (call.rfind("unlink ", 0) == 0) unlinked.push_back(call.substr(call.rfind('/') + 1));
      }
    }
    CommittedGroup& finished = *done;
    std::vector<std::string> inOrder;
    if (count > 1) {
      EXPECT_TRUE(exists(directory + "M" + std::to_string(count - 1))) << "never committed";
    }
    const int committed = count == 1 ? 1 : count - 1;
    ASSERT_EQ(finished.size(), static_cast<size_t>(committed));
    const std::vector<Deletion>& outcomes = deletions.outcomes();
    size_t outcome = 0;
    for (int i = 0; i < committed; ++i) {
      const CommittedDelivery& d = finished[static_cast<size_t>(i)];
      EXPECT_EQ(d.message.name(), "M" + std::to_string(i)) << "in message order";
      EXPECT_EQ(d.state, DeliveryState::kCommitted);
      if (!DeletionsInFlight::deletes(d)) {
        EXPECT_TRUE(exists(directory + d.message.name())) << d.message.name();
        continue;
      }
      ASSERT_LT(outcome, outcomes.size());
      EXPECT_TRUE(outcomes[outcome].status.ok()) << d.message.name();
      EXPECT_EQ(outcomes[outcome].changed, i == changed) << d.message.name();
      ++outcome;
      EXPECT_EQ(exists(directory + d.message.name()), i == changed) << d.message.name();
      EXPECT_EQ(d.message.source.hold.get() >= 0, i == changed) << d.message.name();
      if (i != changed) inOrder.push_back(d.message.name());
    }
    EXPECT_EQ(outcome, outcomes.size());
    EXPECT_EQ(unlinked, inOrder);
    release(finished);
    EXPECT_TRUE(deletions.finish().empty()) << "nothing started since";
  }
}

// A source written since it was read stays, whichever thread came upon it.
TEST(DeletionsInFlight, ASourceChangedSinceItWasReadStays) {
  ScopedTempDir dir;
  const std::string directory = dir.path() + "/";
  Group group = committedGroup(directory, 4);
  writeFile(directory + "M2", "rewritten, longer than before");
  std::vector<HeldSource*> sources;
  for (Delivery& d : group) sources.push_back(&d.message.source);
  DeletionsInFlight deletions;
  const std::vector<Deletion> outcomes = deletions.deleteAllUnchanged(sources);
  ASSERT_EQ(outcomes.size(), 4u);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].changed, i == 2) << i;
    EXPECT_EQ(exists(directory + "M" + std::to_string(i)), i == 2) << i;
  }
  EXPECT_TRUE(deletions.deleteAllUnchanged({}).empty());
}

}  // namespace
}  // namespace loopbak
