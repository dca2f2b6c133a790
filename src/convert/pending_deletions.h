// The record of what a group will delete once it is committed, through its
// life beside the group's (convert/deletion_record.h holds its bytes), and
// the records of the run's committed groups until their deletions are
// durable. A run killed after a commit leaves these records behind, and the
// next run's recovery deletes what they name.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "convert/delivery_state.h"
#include "convert/spool.h"
#include "services/staged_file.h"

namespace loopbak {

// One group's own record, from its stage to its commit. It goes with its
// group, so that one group's record is staged and flushed while the group
// before it publishes its own.
struct GroupRecord {
  std::string name;  // empty: the group has none
  StagedFile staged;
  std::vector<size_t> named;  // the messages it names, by their place in the group

  // The staged record, for the data flush; nullptr when there is none.
  const StagedFile* stagedFile() const { return staged.active() ? &staged : nullptr; }
};

class PendingDeletions {
 public:
  // Records into `spool`'s INMSG; `spool` outlives the record.
  explicit PendingDeletions(const Spool& spool) : spool_(spool) {}

  // Before the group's data flush: stages the record of what the group will
  // delete, so that the flush makes its bytes durable with the messages'.
  // Without one (nothing to delete, or it could not be staged) the group is
  // delivered as before records: at least once.
  // Each group's own record is `own`. Safe beside the calls for the group
  // before, on another thread.
  void stage(const Group& group, GroupRecord& own);
  // After the parcel files, before any inbound file: publishes the record
  // when every message it names is still on its way; else the group goes
  // without one.
  void publish(const Group& group, GroupRecord& own);
  // After the inbound files: a message named by the record whose inbound
  // file could not be published must not be deleted on its word; the record
  // is written anew without it.
  void amend(const Group& group, GroupRecord& own);
  // INMSG is flushed: the record is the run's until its deletions are durable.
  void committed(GroupRecord& own);
  // INMSG could not be flushed: nothing may be deleted on the record's word.
  void notCommitted(GroupRecord& own);
  // Every deletion the run's records name is durable: they go.
  void removeAll();
  // A flush of the deletions failed: the records stay for the next run.
  void keepAll() { records_.clear(); }

 private:
  // OUTMSG's absolute host path as the records name it, found at the first
  // stage that records a message. A group's amend asks for it only after its
  // own stage did, so no two threads ever find it at once.
  const std::string& recordedOutmsg();

  const Spool& spool_;
  std::optional<std::string> recordedOutmsg_;
  // The records of the run's committed groups, and how many were staged:
  // each group's is named for its place in the run.
  std::vector<std::string> records_;
  std::atomic<unsigned long> staged_{0};
};

}  // namespace loopbak
