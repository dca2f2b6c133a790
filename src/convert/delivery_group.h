// Delivery in groups: the messages of a group become durable together, and
// only then are their sources deleted, so a flush is not paid per message.
#pragma once

#include <string>
#include <vector>

#include "convert/diagnostics.h"
#include "convert/pending_message.h"

namespace loopbak {

// Messages converted but not yet delivered.
class DeliveryGroup {
 public:
  // The two directories as the run names them, and on the host.
  DeliveryGroup(std::string inmsg, std::string outmsg, std::string inmsgHost,
                std::string outmsgHost, Diagnostics& diagnostics);

  // Takes a message whose inbound file is complete.
  void add(PendingMessage message);
  // Whether the group should be delivered before the next message.
  bool full() const;
  // Messages waiting in the group.
  size_t size() const { return pending_.size(); }

  // Makes the group durable, publishes it and deletes its sources, in that
  // order; the outbound message goes before its attached file. Gives the
  // number of messages that reached INMSG.
  long long deliver();
  // Messages that reached INMSG but stay in OUTMSG, over all groups.
  long long deliveredAndKept() const { return deliveredAndKept_; }

 private:
  std::string inmsg_;
  std::string outmsg_;
  std::string inmsgHost_;
  std::string outmsgHost_;
  Diagnostics& diagnostics_;
  std::vector<PendingMessage> pending_;
  unsigned long long pendingBytes_ = 0;
  size_t maxMessages_;
  long long deliveredAndKept_ = 0;
};

}  // namespace loopbak
