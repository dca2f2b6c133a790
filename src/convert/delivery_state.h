// Where each message of a delivery group stands on its way, and the group
// itself as the steps of its delivery see it.
#pragma once

#include <algorithm>
#include <vector>

#include "convert/pending_message.h"
#include "platform/page_allocator.h"

namespace loopbak {

// Each step of a delivery takes the messages at the state before its own and
// advances those it completes. A message whose step fails stays where it is
// and goes no further.
enum class DeliveryState {
  kStaged,            // inbound file (and parcel file) complete under temporary names
  kDurable,           // their data flushed, and the sources still as they were read
  kParcelPublished,   // the parcel file, when there is one, under its final name
  kPublished,         // the inbound file under its final name
  kCommitted,         // INMSG flushed: delivered, counted, never undone
  kSourceDeleted,     // the outbound file deleted
  kOutmsgFlushed,     // that deletion durable
  kAttachmentDeleted  // the attached file deleted after it
};

struct Delivery {
  PendingMessage message;
  DeliveryState state = DeliveryState::kStaged;
};

// The messages of one group, in the order they were converted. A run has
// up to four groups in flight at a time but fills many more one after the
// other: each in a block of its own, given back whole once its messages are
// done, so that the run holds no more pages than the groups it has in hand.
using Group = std::vector<Delivery, PageAllocator<Delivery>>;

// What the steps after its commit need of a message: its inbound file is
// published, and only its source and what its attachment line left remain.
struct CommittedMessage {
  HeldSource source;
  std::unique_ptr<PendingAttachment> attached;
  bool keepSource = false;

  const std::string& name() const { return source.entry.name; }
  bool deletesAttachment() const { return attached && attached->deletes; }
};

// A committed message, and where it stands since.
struct CommittedDelivery {
  CommittedMessage message;
  DeliveryState state = DeliveryState::kCommitted;
};

// The committed messages of a group, on their way through the steps after
// the commit; about half of what a message holds before it.
using CommittedGroup = std::vector<CommittedDelivery, PageAllocator<CommittedDelivery>>;

// Messages at `state` in a group.
template <typename Messages>
long long count(const Messages& group, DeliveryState state) {
  return std::count_if(group.begin(), group.end(),
                       [state](const auto& d) { return d.state == state; });
}

// Ends the messages of a group and gives back its block.
template <typename Messages>
void release(Messages& group) {
  Messages().swap(group);
}

// Moves every message at `from` on to `to`.
template <typename Messages>
void advance(Messages& group, DeliveryState from, DeliveryState to) {
  for (auto& delivery : group) {
    if (delivery.state == from) delivery.state = to;
  }
}

}  // namespace loopbak
