// Delivery in groups: the messages of a group become durable together, and
// only then are their sources deleted, so a flush is not paid per message.
// A group is delivered on two threads of its own while the next one is
// converted (convert/delivery_thread.h): one flushes its data while the
// other publishes the group before it. flushGroup() and publishGroup() list
// every step of a group in the order they run, and the declarations below
// and the definitions in the .cc keep that order. The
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
  DeliveryGroup(const DeliveryGroup&) = delete;
  DeliveryGroup& operator=(const DeliveryGroup&) = delete;

  // Takes a message whose inbound file is complete.
  void add(PendingMessage message);
  // Whether the group should be delivered before the next message.
  bool full() const;
  // Messages waiting in the group.
  size_t size() const { return pending_.size(); }

  // Waits for the groups handed over before: the one flushed goes on to be
  // published (publishGroup), and this one to be flushed (flushGroup), each
  // on its delivery thread, beside the next group's conversion. What a
  // group's delivery says reaches the run's Diagnostics once it is
  // published, on the calling thread, group after group.
  void deliver();
  // Waits for every group handed over to be published, ends the deletions
  // still in flight and takes their group through the steps after them,
  // then makes the deletions of every group durable and removes the records
  // of what they had to delete; at the end of every arrival round, and at
  // the run's end. A failed flush keeps the records, for the next run to
  // finish, and is said.
  void flushDeletions();
  // Messages that reached INMSG (were committed), over the groups published.
  long long committed() const { return committed_; }
  // Messages handed to the delivery threads and not yet published.
  size_t inDelivery() const { return inDelivery_; }
  // Messages that reached INMSG but stay in OUTMSG, over the groups waited
  // for.
  long long deliveredAndKept() const { return deliveredAndKept_; }

 private:
  // A group on its way through the delivery threads, with its own record,
  // what its delivery said, and how many of it were committed.
  struct InFlight {
    Group group;
    GroupRecord record;
    DeferredDiagnostics said;
    long long committed = 0;
  };

  // A message's outbound file, and the inbound file of `m`, as the run
  // names them, for diagnostics.
  std::string sourcePath(const HeldSource& source) const;
  std::string targetPath(const PendingMessage& m) const;
  // Waits for both delivery threads; the group that was published is told.
  void wait();
  // Tells the run what the published group said, and counts it.
  void tell(InFlight& published);
  // On the flushing thread: stages the group's record and takes the group
  // to kDurable.
  void flushGroup(InFlight& flushed);
  // On the publishing thread: takes the flushed group on to its commit;
  // then the group before it, whose source deletions went on meanwhile,
  // through the steps after them; then begins this group's source
  // deletions, to go on beside the next groups' flushes. An outbound
  // message goes before its attached file.
  void publishGroup(InFlight& published);

  // The steps, in their order. Each takes the messages at the state before
  // its own, advances those it completes and gives every one it cannot
  // advance its diagnostic; a later step finds nothing to do for them.
  //
  // kStaged → kDurable: the group's data flushed and the sources unchanged;
  // a failed flush holds back the whole group.
  void makeDurable(InFlight& flushed);
  // kDurable → kParcelPublished: the parcel files renamed into place and
  // their directories flushed.
  void publishParcels(InFlight& published);
  // kParcelPublished → kPublished: the inbound files renamed into place.
  void publish(InFlight& published);
  // kPublished → kCommitted, all or none: INMSG flushed.
  void commit(InFlight& published);
  // kCommitted → kSourceDeleted: says what became of each source whose
  // deletion ended, in message order, whichever thread finished first.
  void noteSourceDeletions(CommittedGroup& group, const std::vector<Deletion>& outcomes,
                           DeferredDiagnostics& said);
  // kSourceDeleted → kOutmsgFlushed, all or none; only for a group with an
  // attached file waiting on it.
  void flushOutmsg(CommittedGroup& group, DeferredDiagnostics& said);
  // kOutmsgFlushed → kAttachmentDeleted.
  void deleteAttachments(CommittedGroup& group, DeferredDiagnostics& said);
  // At the end of a round: OUTMSG and the attached files' directories
  // flushed, then the records removed.
  void flushDirectories(DeferredDiagnostics& said);

  const Spool& spool_;
  Diagnostics& told_;
  // The group being gathered, and bounds on what waits for one flush.
  Group pending_;
  unsigned long long pendingBytes_ = 0;
  size_t maxMessages_;
  // The groups on the delivery threads: the one being flushed and the one
  // before it, being published. Each thread alone touches its group until it
  // is waited for; the publishing thread alone the record's committed
  // records, the deletions and what follows them, down to the threads.
  InFlight flushing_;
  InFlight publishing_;
  size_t inDelivery_ = 0;
  long long committed_ = 0;
  // The record of what the group will delete, the run's committed records,
  // and the committed group whose source deletions are in flight.
  PendingDeletions record_;
  DeletionsInFlight deletions_;
  long long deliveredAndKept_ = 0;
  bool outmsgUnflushed_ = false;  // sources deleted since OUTMSG's last flush
  // The directories of attached files this run deleted, flushed at a round's end.
  std::set<std::string> attachmentDirectories_;
  // Last: they end first, waiting for their groups while the rest is still
  // there.
  DeliveryThread publishThread_;
  DeliveryThread flushThread_;
};

}  // namespace loopbak
