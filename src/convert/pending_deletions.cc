#include "convert/pending_deletions.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <utility>

#include "convert/deletion_record.h"
#include "platform/host_path.h"
#include "platform/lasting_identity.h"
#include "services/content_hash.h"

namespace loopbak {
namespace {

// What the record says of one message: its source in OUTMSG (`outmsg`, as
// recorded), and its attached file.
void recordMessage(const PendingMessage& m, const std::string& outmsg,
                   const std::function<void(const RecordedFile&)>& add) {
  if (!m.keepSource) {
    RecordedFile source{outmsg, m.name(), m.source.stamp};
    source.length = m.sourceLength;
    source.hash = m.sourceHash;
    source.stagedName = m.inbound.temporaryName();
    source.lasting = m.source.lasting;
    add(source);
  }
  if (m.deletesAttachment() && !m.keepSource) {
    const PendingAttachment& a = *m.attached;
    RecordedFile attached{a.hostDirectory, a.file.entry.name, a.file.stamp};
    attached.linked = a.linked;
    attached.lasting = a.file.lasting;
    // An attached file is told by its stamp: the hash of none of its bytes
    // spares a big copy a pass over them.
    attached.hash = fastHashOf({});
    attached.attachment = true;
    add(attached);
  }
}

}  // namespace

const std::string& PendingDeletions::recordedOutmsg() {
  // A later run may start in another directory; this run stays in its own.
  if (!recordedOutmsg_) {
    const std::string& host = spool_.outmsg().host;
    recordedOutmsg_ = absoluteHostPath(host).value_or(host);
  }
  return *recordedOutmsg_;
}

void PendingDeletions::stage(const Group& group, GroupRecord& own) {
  own = GroupRecord();
  for (size_t i = 0; i < group.size(); ++i) {
    if (!group[i].message.keepSource) own.named.push_back(i);
  }
  if (own.named.empty()) return;
  const std::string& outmsg = recordedOutmsg();
  auto files = [&](const std::function<void(const RecordedFile&)>& add) {
    for (size_t i : own.named) recordMessage(group[i].message, outmsg, add);
  };
  // Named for this run and group, so that no record of a killed run is
  // replaced before the start-up recovery has finished it.
  std::string name =
      std::string(kRecordPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++staged_);
  if (stageRecord(spool_, name, files, own.staged).ok()) {
    own.name = std::move(name);
  } else {
    own = GroupRecord();
  }
}

void PendingDeletions::publish(const Group& group, GroupRecord& own) {
  if (own.name.empty()) return;
  const bool allOnTheirWay = std::all_of(own.named.begin(), own.named.end(), [&](size_t i) {
    return group[i].state == DeliveryState::kParcelPublished;
  });
  if (!allOnTheirWay || !own.staged.publish().ok()) {
    own = GroupRecord();
    return;
  }
  // Durable before any inbound file it names is published; not durable, it
  // goes, and the group is delivered as before records: at least once.
  if (!syncDirectory(spool_.inmsgWork()).ok()) {
    removeRecord(spool_, own.name);
    own = GroupRecord();
  }
}

void PendingDeletions::amend(const Group& group, GroupRecord& own) {
  if (own.name.empty()) return;
  // Mostly every message it names was published and it stands as written:
  // its entries are made again (each file looked at anew) only when one goes.
  const bool amended = std::any_of(own.named.begin(), own.named.end(), [&](size_t i) {
    return group[i].state != DeliveryState::kPublished;
  });
  if (!amended) return;
  auto published = [&](size_t i) { return group[i].state == DeliveryState::kPublished; };
  const std::string& outmsg = recordedOutmsg();
  auto files = [&](const std::function<void(const RecordedFile&)>& add) {
    for (size_t i : own.named) {
      if (published(i)) recordMessage(group[i].message, outmsg, add);
    }
  };
  // Its bytes are not flushed again: a power cut may leave it empty, and
  // then the group is delivered at least once. Its name is, before the
  // staged file of the message it left out goes from the same directory.
  const bool none = std::none_of(own.named.begin(), own.named.end(), published);
  if (none || !writeRecord(spool_, own.name, files).ok() ||
      !syncDirectory(spool_.inmsgWork()).ok()) {
    removeRecord(spool_, own.name);
    own.name.clear();
  }
}

void PendingDeletions::committed(GroupRecord& own) {
  if (!own.name.empty()) records_.push_back(std::move(own.name));
  own = GroupRecord();
}

void PendingDeletions::notCommitted(GroupRecord& own) {
  if (!own.name.empty()) removeRecord(spool_, own.name);
  own = GroupRecord();
}

void PendingDeletions::removeAll() {
  for (const std::string& record : records_) removeRecord(spool_, record);
  records_.clear();
}

}  // namespace loopbak
