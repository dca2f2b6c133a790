// Delivery in groups: the messages of a group become durable together, and
// only then are their sources deleted, so a flush is not paid per message.
// A group is delivered on a thread of its own while the next one is
// converted (convert/delivery_thread.h). deliverGroup() lists every step of
// a group in the order they run, and the declarations below and the
// definitions in the .cc keep that order. The
// record of what a committed group will delete is convert/pending_deletions.h,
// its source deletions in flight convert/deletions_in_flight.h, the recovery
// at start convert/recovery.h.
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "convert/deferred_diagnostics.h"
#include "convert/deletions_in_flight.h"
#include "convert/delivery_state.h"
#include "convert/delivery_thread.h"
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
  // Waits for a group still on the delivery thread.
  ~DeliveryGroup();
  DeliveryGroup(const DeliveryGroup&) = delete;
  DeliveryGroup& operator=(const DeliveryGroup&) = delete;

  // Takes a message whose inbound file is complete.
  void add(PendingMessage message);
  // Whether the group should be delivered before the next message.
  bool full() const;
  // Messages waiting in the group.
  size_t size() const { return pending_.size(); }

  // Waits for the group handed over before, then hands this one to the
  // delivery thread (deliverGroup) and returns: its flushes go on beside
  // the next group's conversion. What a delivery says reaches the run's
  // Diagnostics when it is waited for, on the calling thread.
  void deliver();
  // Waits for the group on the delivery thread, ends the deletions still in
  // flight and takes their group through the steps after them, then makes
  // the deletions of every group durable and removes the records of what
  // they had to delete; at the end of every arrival round, and at the run's
  // end. A failed flush keeps the records, for the next run to finish, and
  // is said.
  void flushDeletions();
  // Messages that reached INMSG (were committed), over the groups waited for.
  long long committed() const { return committed_; }
  // Messages handed to the delivery thread and not yet waited for.
  size_t inDelivery() const { return inDelivery_; }
  // Messages that reached INMSG but stay in OUTMSG, over the groups waited
  // for.
  long long deliveredAndKept() const { return deliveredAndKept_; }

 private:
  // Waits for the delivery thread and tells what its group said.
  void wait();
  // On the delivery thread: takes `group` through every step of its
  // delivery up to its commit; then the group before it, whose source
  // deletions went on meanwhile, through the steps after them; then begins
  // this group's source deletions, to go on beside the next group's
  // conversion. An outbound message goes before its attached file.
  void deliverGroup(Group& group);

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
  Diagnostics& told_;
  // What the steps say, told to told_ once their group is waited for.
  DeferredDiagnostics diagnostics_;
  // The group being gathered, and bounds on what waits for one flush.
  Group pending_;
  unsigned long long pendingBytes_ = 0;
  size_t maxMessages_;
  // The group on the delivery thread; what the thread alone touches until
  // it is waited for is below it, down to the thread.
  Group delivering_;
  size_t inDelivery_ = 0;
  long long committed_ = 0;
  long long groupCommitted_ = 0;  // by the group on the delivery thread
  // The record of what the group will delete, the run's committed records,
  // and the committed group whose source deletions are in flight.
  PendingDeletions record_;
  DeletionsInFlight deletions_;
  long long deliveredAndKept_ = 0;
  bool outmsgUnflushed_ = false;  // sources deleted since OUTMSG's last flush
  // The directories of attached files this run deleted, flushed at a round's end.
  std::set<std::string> attachmentDirectories_;
  // Last: it ends first, waiting for its group while the rest is still there.
  DeliveryThread thread_;
};

}  // namespace loopbak
