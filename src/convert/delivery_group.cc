#include "convert/delivery_group.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/sys.h"
#include "services/file_ops.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

// Bounds on what waits for one flush: messages and unflushed data. Each
// flush waits for a journal commit, so small messages go fastest in large
// groups; the group's records stay below a megabyte.
constexpr size_t kMaxMessages = 512;
constexpr unsigned long long kMaxBytes = 64ull << 20;

// A waiting message holds five descriptors (its inbound file, parcel file,
// the held outbound and attached files and the attached file's directory),
// so does one being flushed and one being published while the next group is
// gathered, and the deletions of the group before still hold three; one
// more is kept spare for each, and the rest of the run needs a few.
constexpr long kDescriptorsPerMessage = 19;
constexpr long kDescriptorsOfTheRun = 32;

size_t groupLimit() {
  long spare = (sys::descriptorLimit() - kDescriptorsOfTheRun) / kDescriptorsPerMessage;
  return static_cast<size_t>(std::clamp<long>(spare, 1, static_cast<long>(kMaxMessages)));
}

}  // namespace

long descriptorsForFullGroups() {
  return static_cast<long>(kMaxMessages) * kDescriptorsPerMessage + kDescriptorsOfTheRun;
}

DeliveryGroup::DeliveryGroup(const Spool& spool, Diagnostics& diagnostics, size_t maxMessages)
    : spool_(spool),
      told_(diagnostics),
      maxMessages_(maxMessages > 0 ? maxMessages : groupLimit()),
      record_(spool) {
  pending_.reserve(maxMessages_);
}

void DeliveryGroup::add(PendingMessage message) {
  pendingBytes_ += message.inbound.bytesWritten();
  if (const StagedFile* parcel = message.parcel()) pendingBytes_ += parcel->bytesWritten();
  pending_.push_back({std::move(message)});
}

std::string DeliveryGroup::sourcePath(const HeldSource& source) const {
  return spool_.outmsg().pathOf(source.entry.name);
}

std::string DeliveryGroup::targetPath(const PendingMessage& m) const {
  return spool_.inmsg().pathOf(m.name());
}

bool DeliveryGroup::full() const {
  return pending_.size() >= maxMessages_ || pendingBytes_ >= kMaxBytes;
}

void DeliveryGroup::deliver() {
  wait();
  // The group flushed meanwhile goes on to be published, and the gathered
  // one to be flushed; the next group gets a block of its own. Everything is
  // in place before either thread starts.
  std::swap(flushing_, publishing_);
  std::swap(pending_, flushing_.group);
  release(pending_);
  pending_.reserve(maxMessages_);
  pendingBytes_ = 0;
  inDelivery_ = flushing_.group.size() + publishing_.group.size();
  if (!publishing_.group.empty()) publishThread_.start([this] { publishGroup(publishing_); });
  if (!flushing_.group.empty()) flushThread_.start([this] { flushGroup(flushing_); });
}

void DeliveryGroup::wait() {
  flushThread_.wait();
  publishThread_.wait();
  tell(publishing_);
}

void DeliveryGroup::tell(InFlight& published) {
  committed_ += std::exchange(published.committed, 0);
  published.said.tellTo(told_);
  inDelivery_ = flushing_.group.size();
}

void DeliveryGroup::flushGroup(InFlight& flushed) {
  record_.stage(flushed.group, flushed.record);
  makeDurable(flushed);
}

void DeliveryGroup::publishGroup(InFlight& published) {
  // The staged files of a message that stops short go when the group is
  // emptied, however the delivery ends.
  struct Emptied {
    Group& group;
    ~Emptied() { release(group); }
  };
  Group& group = published.group;
  Emptied emptied{group};
  // This group, up to its commit.
  publishParcels(published);
  record_.publish(group, published.record);
  publish(published);
  record_.amend(group, published.record);
  commit(published);
  published.committed = count(group, DeliveryState::kCommitted);
  // The group before it: its source deletions have had this group's
  // flushes to go on beside. They end now, and its steps after them follow.
  CommittedGroup& previous = deletions_.finish();
  noteSourceDeletions(previous, deletions_.outcomes(), published.said);
  flushOutmsg(previous, published.said);
  deleteAttachments(previous, published.said);
  release(previous);
  // This group's source deletions begin.
  deletions_.start(group);
}

void DeliveryGroup::makeDurable(InFlight& flushed) {
  Group& group = flushed.group;
  DeferredDiagnostics& said = flushed.said;
  std::vector<const StagedFile*> files;
  std::vector<bool> unset(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    auto& m = group[i].message;
    // The permission bits go before the flush, to be durable with the data.
    StagedFile* parcel = m.parcel();
    Status set = m.inbound.applyPermissions();
    if (set.ok() && parcel) set = parcel->applyPermissions();
    if (!set.ok()) {
      said.keptWithError(sourcePath(m.source), "publish " + targetPath(m), set.error());
      m.inbound.discard();
      if (parcel) parcel->discard();
      unset[i] = true;
      continue;
    }
    files.push_back(&m.inbound);
    if (parcel) files.push_back(parcel);
  }
  if (const StagedFile* record = flushed.record.stagedFile()) files.push_back(record);
  if (Status flushed = loopbak::makeDurable(files); !flushed.ok()) {
    for (size_t i = 0; i < group.size(); ++i) {
      if (!unset[i])
        said.keptWithError(sourcePath(group[i].message.source), "flush", flushed.error());
    }
    return;
  }
  // What was read must still be what is on disk once the data is durable:
  // a source written meanwhile would be published torn, half old, half new.
  // Its staged files go, and it waits whole for the next run.
  for (size_t i = 0; i < group.size(); ++i) {
    auto& [m, state] = group[i];
    if (unset[i]) continue;
    if (!m.source.unchanged()) {
      said.keptWithReason(sourcePath(m.source), "publish " + targetPath(m),
                          "the file changed while it was converted");
    } else if (m.holdsAttachment() && !m.attached->file.unchanged()) {
      said.keptWithReason(
          sourcePath(m.source), "publish " + targetPath(m),
          "the attached file " + m.attached->filePath + " changed while it was copied");
    } else {
      state = DeliveryState::kDurable;
      continue;
    }
    m.inbound.discard();
    if (StagedFile* parcel = m.parcel()) parcel->discard();
  }
}

void DeliveryGroup::publishParcels(InFlight& published) {
  Group& group = published.group;
  DeferredDiagnostics& said = published.said;
  // The parcel files go first, and their entries are made durable before
  // any message that names them appears: a message never names a missing file.
  std::set<int> parcelDirs;
  std::vector<bool> refused(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    auto& [m, state] = group[i];
    StagedFile* parcel = m.parcel();
    if (state != DeliveryState::kDurable || !parcel) continue;
    if (Status published = parcel->publish(); published.ok()) {
      parcelDirs.insert(parcel->finalDirectory());
    } else {
      said.keptWithError(sourcePath(m.source), "publish " + m.attached->parcelPath,
                         published.error());
      refused[i] = true;
    }
  }
  Status flushed;
  for (int dir : parcelDirs) {
    if (flushed = syncDirectory(dir); !flushed.ok()) break;
  }
  for (size_t i = 0; i < group.size(); ++i) {
    auto& [m, state] = group[i];
    if (state != DeliveryState::kDurable || refused[i]) continue;
    if (!flushed.ok() && m.attached && !m.attached->parcelPath.empty()) {
      said.keptWithError(sourcePath(m.source), "flush " + m.attached->parcelPath, flushed.error());
    } else {
      state = DeliveryState::kParcelPublished;
    }
  }
}

void DeliveryGroup::publish(InFlight& published) {
  DeferredDiagnostics& said = published.said;
  for (auto& [m, state] : published.group) {
    if (state != DeliveryState::kParcelPublished) continue;
    if (Status published = m.inbound.publish(); !published.ok()) {
      // A read-only file or a directory at the inbound name: no inbound file
      // can be made there.
      const char* what = published.step() == Step::kCreate ? "create " : "publish ";
      said.keptWithError(sourcePath(m.source), what + targetPath(m), published.error());
    } else {
      state = DeliveryState::kPublished;
    }
  }
}

void DeliveryGroup::commit(InFlight& published) {
  Group& group = published.group;
  if (count(group, DeliveryState::kPublished) == 0) return;
  if (Status flushed = syncDirectory(spool_.inmsg().fd.get()); !flushed.ok()) {
    // Whole in INMSG but not durable: a failed flush fails the passes, so the
    // sources stay and the messages do not count as converted.
    for (auto& [m, state] : group) {
      if (state == DeliveryState::kPublished)
        published.said.keptWithError(sourcePath(m.source), "flush " + spool_.inmsg().path,
                                     flushed.error());
    }
    record_.notCommitted(published.record);
    return;
  }
  record_.committed(published.record);
  advance(group, DeliveryState::kPublished, DeliveryState::kCommitted);
}

void DeliveryGroup::noteSourceDeletions(CommittedGroup& group,
                                        const std::vector<Deletion>& outcomes,
                                        DeferredDiagnostics& said) {
  auto outcome = outcomes.begin();
  for (auto& d : group) {
    auto& [m, state] = d;
    if (state != DeliveryState::kCommitted) continue;
    if (!DeletionsInFlight::deletes(d)) {
      said.deliveredAndKept(sourcePath(m.source), m.attached->keepWhat, m.attached->keepReason,
                            KeptFor::kAttachmentRetry);
      continue;
    }
    const Deletion& deletion = *outcome++;
    if (deletion.changed) {
      // Written or replaced since it was read: what was delivered is not all
      // of it, so it stays for the next run.
      said.keptAfterDelivery(sourcePath(m.source), "delete",
                             "the file changed while it was converted");
    } else if (deletion.status.ok()) {
      state = DeliveryState::kSourceDeleted;
    } else if (deletion.readOnly) {
      said.deliveredAndKept(sourcePath(m.source), "delivered, not deleted", "the file is read-only",
                            KeptFor::kReadOnly);
    } else {
      said.deliveredAndKept(sourcePath(m.source), "delivered, not deleted",
                            errorText(deletion.status.error()), KeptFor::kNotDeletable);
    }
  }
  // Those whose source could not go are in INMSG and will be tried again.
  deliveredAndKept_ += count(group, DeliveryState::kCommitted);
  outmsgUnflushed_ = outmsgUnflushed_ || count(group, DeliveryState::kSourceDeleted) > 0;
}

void DeliveryGroup::flushOutmsg(CommittedGroup& group, DeferredDiagnostics& said) {
  // Only an attached file waits for the deletions to be durable; without one
  // they become durable with a later group's flush or at the round's end,
  // and a crash before that only brings back a source that is delivered
  // again.
  const bool attachmentWaits = std::any_of(group.begin(), group.end(), [](const auto& d) {
    return d.state == DeliveryState::kSourceDeleted && d.message.deletesAttachment();
  });
  if (!attachmentWaits) return;
  // The outbound deletions are made durable before any attached file goes,
  // so no crash can bring back a message whose attachment is gone.
  if (Status flushed = syncDirectory(spool_.outmsg().fd.get()); !flushed.ok()) {
    // A surplus attached file is the safe side of this failure.
    for (auto& [m, state] : group) {
      if (state != DeliveryState::kSourceDeleted || !m.deletesAttachment()) continue;
      said.deliveredWithNote(sourcePath(m.source),
                             "flush " + spool_.outmsg().path + " (attached file " +
                                 m.attached->filePath + " left in place)",
                             flushed.errorText());
    }
    return;
  }
  outmsgUnflushed_ = false;
  advance(group, DeliveryState::kSourceDeleted, DeliveryState::kOutmsgFlushed);
}

void DeliveryGroup::deleteAttachments(CommittedGroup& group, DeferredDiagnostics& said) {
  auto deletes = [](const CommittedDelivery& d) {
    return d.state == DeliveryState::kOutmsgFlushed && d.message.deletesAttachment();
  };
  std::vector<HeldSource*> attached;
  for (auto& d : group) {
    if (deletes(d)) attached.push_back(&d.message.attached->file);
  }
  std::vector<Deletion> outcomes = deletions_.deleteAllUnchanged(attached);
  auto outcome = outcomes.begin();
  for (auto& d : group) {
    if (!deletes(d)) continue;
    auto& [m, state] = d;
    const Deletion& deletion = *outcome++;
    const std::string what = "delete (attached file " + m.attached->filePath + " left in place)";
    if (deletion.changed) {
      said.deliveredWithNote(sourcePath(m.source), what, "the file changed while it was copied");
    } else if (!deletion.status.ok()) {
      said.deliveredWithNote(sourcePath(m.source), what, deletion.status.errorText());
    } else {
      attachmentDirectories_.insert(m.attached->hostDirectory);
      state = DeliveryState::kAttachmentDeleted;
    }
  }
}

void DeliveryGroup::flushDeletions() {
  wait();
  // A group still flushed and not yet published is published here, as the
  // threads would.
  if (!flushing_.group.empty()) {
    std::swap(flushing_, publishing_);
    publishGroup(publishing_);
    tell(publishing_);
  }
  DeferredDiagnostics said;
  CommittedGroup& previous = deletions_.finish();
  noteSourceDeletions(previous, deletions_.outcomes(), said);
  flushOutmsg(previous, said);
  deleteAttachments(previous, said);
  release(previous);
  flushDirectories(said);
  said.tellTo(told_);
}

void DeliveryGroup::flushDirectories(DeferredDiagnostics& said) {
  Status flushed;
  if (std::exchange(outmsgUnflushed_, false)) flushed = syncDirectory(spool_.outmsg().fd.get());
  // The attached files go after their messages: their deletions are durable
  // last, and the records go only once everything they name is gone for good.
  for (const std::string& directory : attachmentDirectories_) {
    if (!flushed.ok()) break;
    flushed = syncDirectory(directory);
  }
  attachmentDirectories_.clear();
  if (!flushed.ok()) {
    said.aboutRun(spool_.outmsg().path + ": flush: " + flushed.errorText() +
                  " (the deletions of delivered files may not be durable; the next run "
                  "finishes them)");
    record_.keepAll();
    return;
  }
  record_.removeAll();
}

}  // namespace loopbak
