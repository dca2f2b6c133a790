// Delivery in groups: the messages of a group become durable together, and
// only then are their sources deleted, so a flush is not paid per message.
// The life of a delivery, from a killed run's leftovers to the deletion of an
// attached file, reads top to bottom in this file and its .cc.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <functional>

#include "convert/diagnostics.h"
#include "convert/pending_message.h"
#include "convert/spool.h"
#include "platform/status.h"

namespace loopbak {

// Before the first delivery of a run: INMSG's entries must be durable (a
// directory whose entries cannot be flushed would see each run publish its
// messages again and keep their sources), and the temporary files of a killed
// run go from INMSG and its parcel directory, and what its records say it
// delivered but had yet to delete is deleted. Fails when INMSG cannot be
// flushed: nothing can be delivered then.
// Without `mailWaits` (OUTMSG holds no message) INMSG is not flushed: an
// idle run makes no flush at all, and the first delivery's commit tells
// whether INMSG can be flushed.
Status recoverLeftovers(const Spool& spool, bool mailWaits = true);

// The descriptor limit under which a run delivers in groups of the largest
// size; below it the groups are smaller.
long descriptorsForFullGroups();

// Where one message stands on its way; each step of a delivery takes the
// messages at the state before its own and advances those it completes. A
// message whose step fails stays where it is and goes no further.
enum class DeliveryState {
  kStaged,            // inbound file (and parcel copy) complete under temporary names
  kDurable,           // their data flushed, and the sources still as they were read
  kParcelPublished,   // the parcel copy, when there is one, under its final name
  kPublished,         // the inbound file under its final name
  kCommitted,         // INMSG flushed: delivered, counted, never undone
  kSourceDeleted,     // the outbound file deleted
  kOutmsgFlushed,     // that deletion durable
  kAttachmentDeleted  // the attached file deleted after it
};

// A file to delete if it is unchanged, and the descriptor that holds it.
struct DeletionJob {
  const DirectoryEntry* entry;
  const FileStamp* stamp;
  HeldFile* hold;
  const ReadHold* readHold;
};

// Messages converted but not yet delivered.
class DeliveryGroup {
 public:
  // Delivers into `spool`, which outlives the group.
  DeliveryGroup(const Spool& spool, Diagnostics& diagnostics);
  // Waits for deletions still in flight.
  ~DeliveryGroup();
  DeliveryGroup(const DeliveryGroup&) = delete;
  DeliveryGroup& operator=(const DeliveryGroup&) = delete;

  // Takes a message whose inbound file is complete.
  void add(PendingMessage message);
  // Whether the group should be delivered before the next message.
  bool full() const;
  // Messages waiting in the group.
  size_t size() const { return pending_.size(); }

  // Runs the steps below over the whole group, in their order; the outbound
  // message goes before its attached file. The deletions of its sources go
  // on beside the next group's conversion and flushes, and are finished by
  // the next delivery or by flushDeletions. Gives the number of messages that
  // reached INMSG (were committed).
  long long deliver();
  // Makes the deletions of every group durable, then removes the records of
  // what they had to delete; once, at the run's end. A failed flush keeps
  // the records, for the next run to finish, and is said.
  void flushDeletions();
  // Messages that reached INMSG but stay in OUTMSG, over all groups.
  long long deliveredAndKept() const { return deliveredAndKept_; }

 private:
  struct Delivery {
    PendingMessage message;
    DeliveryState state = DeliveryState::kStaged;
  };
  using Group = std::vector<Delivery>;

  // The steps, in their order. Each takes the messages at the state before
  // its own, advances those it completes and gives every one it cannot
  // advance its diagnostic; a later step finds nothing to do for them.
  //
  // kStaged → kDurable: the group's data flushed and the sources unchanged;
  // a failed flush holds back the whole group.
  void makeDurable(Group& group);
  // kDurable → kParcelPublished: the parcel copies renamed into place and
  // their directories flushed.
  void publishParcels(Group& group);
  // kParcelPublished → kPublished.
  void publish(Group& group);
  // Before the data flush: stages the record of what the group will delete,
  // so that the flush makes its bytes durable with the messages'.
  void stageRecord(Group& group);
  // After the parcel files, before any inbound file: publishes the record
  // when every message it names is still on its way (else the group goes
  // without one, and is delivered at least once, as before records).
  void publishRecord(Group& group);
  // After the inbound files: a message named by the record whose inbound
  // file could not be published must not be deleted on its word; the record
  // is written anew without it.
  void amendRecord(Group& group);
  // kPublished → kCommitted, all or none: INMSG flushed.
  void commit(Group& group);
  // kCommitted → kSourceDeleted: the deletions begin on the crew, and the
  // group waits in deleting_ while the next one is converted.
  void startDeletions();
  // Waits for them, reports them in message order, and takes the group on
  // through the steps after them.
  void finishDeletions();
  // kSourceDeleted → kOutmsgFlushed, all or none; only for a group with an
  // attached file waiting on it.
  void flushOutmsg(Group& group);
  // kOutmsgFlushed → kAttachmentDeleted.
  void deleteAttachments(Group& group);

  const Spool& spool_;
  Diagnostics& diagnostics_;
  Group pending_;
  // The committed group whose source deletions are in flight, and their jobs.
  Group deleting_;
  std::vector<DeletionJob> jobs_;
  std::vector<Deletion> outcomes_;
  std::function<void(size_t)> work_;
  bool inFlight_ = false;
  unsigned long long pendingBytes_ = 0;
  size_t maxMessages_;
  long long deliveredAndKept_ = 0;
  bool outmsgUnflushed_ = false;  // sources deleted since OUTMSG's last flush
  // The records written by this run, and the group's own, when it has one.
  std::vector<std::string> records_;
  std::string groupRecord_;
  StagedFile stagedRecord_;
  std::vector<size_t> recorded_;  // the messages the staged record names
  // The directories of attached files this run deleted, flushed at its end.
  std::set<std::string> attachmentDirectories_;
};

}  // namespace loopbak
