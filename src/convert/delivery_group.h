// Delivery in groups: the messages of a group become durable together, and
// only then are their sources deleted, so a flush is not paid per message.
// deliver() lists every step of a group in the order they run, and the
// declarations below and the definitions in the .cc keep that order. The
// record of what a committed group will delete is convert/pending_deletions.h,
// its source deletions in flight convert/deletions_in_flight.h, the recovery
// at start convert/recovery.h.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "convert/deletions_in_flight.h"
#include "convert/delivery_state.h"
#include "convert/diagnostics.h"
#include "convert/pending_deletions.h"
#include "convert/pending_message.h"
#include "convert/spool.h"

namespace loopbak {

// The descriptor limit under which a run delivers in groups of the largest
// size; below it the groups are smaller.
long descriptorsForFullGroups();

// Messages converted but not yet delivered.
class DeliveryGroup {
 public:
  // Delivers into `spool`, which outlives the group, in groups of at most
  // `maxMessages` messages; 0: as many as the descriptor limit allows, at
  // most 512.
  DeliveryGroup(const Spool& spool, Diagnostics& diagnostics, size_t maxMessages = 0);
  DeliveryGroup(const DeliveryGroup&) = delete;
  DeliveryGroup& operator=(const DeliveryGroup&) = delete;

  // Takes a message whose inbound file is complete.
  void add(PendingMessage message);
  // Whether the group should be delivered before the next message.
  bool full() const;
  // Messages waiting in the group.
  size_t size() const { return pending_.size(); }

  // Takes the group through every step of its delivery up to its commit;
  // then the group before it, whose source deletions went on meanwhile,
  // through the steps after them; then begins this group's source
  // deletions, to go on beside the next group's conversion. An outbound
  // message goes before its attached file. Gives the number of messages that
  // reached INMSG (were committed).
  long long deliver();
  // Ends the deletions still in flight and takes their group through the
  // steps after them, then makes the deletions of every group durable and
  // removes the records of what they had to delete; at the end of every
  // arrival round, and at the run's end. A failed flush keeps the records,
  // for the next run to finish, and is said.
  void flushDeletions();
  // Messages that reached INMSG but stay in OUTMSG, over all groups.
  long long deliveredAndKept() const { return deliveredAndKept_; }

 private:
  // The steps, in their order. Each takes the messages at the state before
  // its own, advances those it completes and gives every one it cannot
  // advance its diagnostic; a later step finds nothing to do for them.
  //
  // kStaged → kDurable: the group's data flushed and the sources unchanged;
  // a failed flush holds back the whole group.
  void makeDurable(Group& group);
  // kDurable → kParcelPublished: the parcel files renamed into place and
  // their directories flushed.
  void publishParcels(Group& group);
  // kParcelPublished → kPublished: the inbound files renamed into place.
  void publish(Group& group);
  // kPublished → kCommitted, all or none: INMSG flushed.
  void commit(Group& group);
  // kCommitted → kSourceDeleted: says what became of each source whose
  // deletion ended, in message order, whichever thread finished first.
  void noteSourceDeletions(Group& group, const std::vector<Deletion>& outcomes);
  // kSourceDeleted → kOutmsgFlushed, all or none; only for a group with an
  // attached file waiting on it.
  void flushOutmsg(Group& group);
  // kOutmsgFlushed → kAttachmentDeleted.
  void deleteAttachments(Group& group);
  // At the end of a round: OUTMSG and the attached files' directories
  // flushed, then the records removed.
  void flushDirectories();

  const Spool& spool_;
  Diagnostics& diagnostics_;
  // The group being gathered, and bounds on what waits for one flush.
  Group pending_;
  unsigned long long pendingBytes_ = 0;
  size_t maxMessages_;
  // The record of what the group will delete, the run's committed records,
  // and the committed group whose source deletions are in flight.
  PendingDeletions record_;
  DeletionsInFlight deletions_;
  long long deliveredAndKept_ = 0;
  bool outmsgUnflushed_ = false;  // sources deleted since OUTMSG's last flush
  // The directories of attached files this run deleted, flushed at a round's end.
  std::set<std::string> attachmentDirectories_;
};

}  // namespace loopbak
