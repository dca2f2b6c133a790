// The source deletions of a committed group, which go on beside the next
// group's conversion and flushes: begun when the group is committed, ended
// when the next group is, or at the end of an arrival round.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "convert/deletion_crew.h"
#include "convert/delivery_state.h"
#include "convert/held_source.h"
#include "services/file_ops.h"

namespace loopbak {

class DeletionsInFlight {
 public:
  DeletionsInFlight() = default;
  // Waits for deletions still in flight.
  ~DeletionsInFlight();
  DeletionsInFlight(const DeletionsInFlight&) = delete;
  DeletionsInFlight& operator=(const DeletionsInFlight&) = delete;

  // Takes what the committed messages of `group` still need, releases the
  // group, and begins deleting the source of each committed message that
  // does not stay in OUTMSG. The group before it must be finished.
  void start(Group& group);
  // Waits for those deletions and gives the committed messages, still at
  // kCommitted and in their order; outcomes() then holds one outcome for
  // each message whose source was to be deleted, in message order. The
  // caller releases them once done. Empty when no group was started since.
  CommittedGroup& finish();
  const std::vector<Deletion>& outcomes() const { return outcomes_; }

  // Deletes each of `sources` only while it is unchanged, from a few threads
  // at once, and returns once all are done; gives the outcomes in the order
  // of `sources`. Not while a group's deletions are in flight.
  std::vector<Deletion> deleteAllUnchanged(const std::vector<HeldSource*>& sources);

  // Whether the source of a message is deleted once it is committed.
  template <typename Message>
  static bool deletes(const Message& d) {
    return d.state == DeliveryState::kCommitted && !d.message.keepSource;
  }

 private:
  CommittedGroup group_;
  std::vector<HeldSource*> sources_;
  std::vector<Deletion> outcomes_;
  // The crew's call `i` of a group's batch: the first unlinks every source
  // in message order, each other one closes source `i - 1` once it is
  // unlinked. Unlinks in one directory take its lock one at a time, and
  // threads waiting for it spun on the CPU, a sixth of a run's CPU time; the
  // last closes, which free the blocks and wait on the disk, are what pays
  // to run at once.
  void unlinkOrClose(size_t i);
  std::function<void(size_t)> work_;
  // Sources of the batch unlinked so far; of the width the kernel's futex
  // waits on, which a wider one would reach through a shared table of waiters.
  std::atomic<unsigned> unlinked_{0};
  bool onTheCrew_ = false;
  // Made at the first batch that needs it, after whatever identity the run
  // takes, so that its threads have it too; last, so that it ends first.
  DeletionCrew& crew();
  std::optional<DeletionCrew> crew_;
};

}  // namespace loopbak
