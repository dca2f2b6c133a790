// The record of what a group will delete once it is committed, through its
// life beside the group's (convert/deletion_record.h holds its bytes), and
// the records of the run's committed groups until their deletions are
// durable. A run killed after a commit leaves these records behind, and the
// next run's recovery deletes what they name.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "convert/delivery_state.h"
#include "convert/spool.h"
#include "services/staged_file.h"

namespace loopbak {

class PendingDeletions {
 public:
  // Records into `spool`'s INMSG; `spool` outlives the record.
  explicit PendingDeletions(const Spool& spool) : spool_(spool) {}

  // Before the group's data flush: stages the record of what the group will
  // delete, so that the flush makes its bytes durable with the messages'.
  // Without one (nothing to delete, or it could not be staged) the group is
  // delivered as before records: at least once.
  void stage(const Group& group);
  // The staged record, for the data flush; nullptr when there is none.
  const StagedFile* staged() const { return staged_.active() ? &staged_ : nullptr; }
  // After the parcel files, before any inbound file: publishes the record
  // when every message it names is still on its way; else the group goes
  // without one.
  void publish(const Group& group);
  // After the inbound files: a message named by the record whose inbound
  // file could not be published must not be deleted on its word; the record
  // is written anew without it.
  void amend(const Group& group);
  // INMSG is flushed: the record is the run's until its deletions are durable.
  void committed();
  // INMSG could not be flushed: nothing may be deleted on the record's word.
  void notCommitted();
  // Every deletion the run's records name is durable: they go.
  void removeAll();
  // A flush of the deletions failed: the records stay for the next run.
  void keepAll() { records_.clear(); }

 private:
  // OUTMSG's absolute host path as the records name it, found once a run.
  const std::string& recordedOutmsg();

  const Spool& spool_;
  std::optional<std::string> recordedOutmsg_;
  // The records of the run's committed groups.
  std::vector<std::string> records_;
  // The group's own record, when it has one, and the messages it names.
  std::string name_;
  StagedFile staged_;
  std::vector<size_t> named_;
};

}  // namespace loopbak
