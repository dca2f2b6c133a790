#include "convert/delivery_group.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <utility>

#include "convert/deletion_crew.h"
#include "convert/deletion_record.h"
#include "platform/host_path.h"
#include "platform/path_pieces.h"
#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/file_ops.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

// Bounds on what waits for one flush: messages and unflushed data. Each
// flush waits for a journal commit, so small messages go fastest in large
// groups; the group's records stay below a megabyte.
constexpr size_t kMaxMessages = 512;
constexpr unsigned long long kMaxBytes = 64ull << 20;

// A waiting message holds five descriptors (its inbound file, parcel copy,
// the held outbound and attached files and the attached file's directory),
// and while the next group waits its deletions still hold three; one more is
// kept spare for each, and the rest of the run needs a few.
constexpr long kDescriptorsPerMessage = 9;
constexpr long kDescriptorsOfTheRun = 32;

size_t groupLimit() {
  long spare = (sys::descriptorLimit() - kDescriptorsOfTheRun) / kDescriptorsPerMessage;
  return static_cast<size_t>(std::clamp<long>(spare, 1, static_cast<long>(kMaxMessages)));
}

// Messages at `state` in the group.
template <typename Group>
long long count(const Group& group, DeliveryState state) {
  return std::count_if(group.begin(), group.end(), [state](auto& d) { return d.state == state; });
}

// Moves every message at `from` on to `to`.
template <typename Group>
void advance(Group& group, DeliveryState from, DeliveryState to) {
  for (auto& delivery : group) {
    if (delivery.state == from) delivery.state = to;
  }
}

// Deletes the file of `job` only while it is unchanged.
Deletion deleteOne(const DeletionJob& job) {
  // A writer who opened the file since it was read may have changed it
  // within one tick of its time stamps.
  Deletion outcome = writerOpened(job.hold->get(), *job.readHold)
                         ? Deletion{true, {}}
                         : deleteIfUnchanged(*job.entry, *job.stamp);
  // The last close of a deleted file frees its blocks, which waits on the
  // disk as long as the deletion: it goes on the same thread.
  if (!outcome.changed && outcome.status) job.hold->close();
  return outcome;
}

// Deletes each file of `jobs` only while it is unchanged, from a few threads;
// gives the outcomes in the order of `jobs`.
std::vector<Deletion> deleteAll(const std::vector<DeletionJob>& jobs) {
  std::vector<Deletion> outcomes(jobs.size());
  if (jobs.empty()) return outcomes;
  std::function<void(size_t)> work = [&](size_t i) { outcomes[i] = deleteOne(jobs[i]); };
  if (jobs.size() == 1) {
    work(0);
  } else {
    DeletionCrew::instance().run(jobs.size(), work);
  }
  return outcomes;
}

}  // namespace

long descriptorsForFullGroups() {
  return static_cast<long>(kMaxMessages) * kDescriptorsPerMessage + kDescriptorsOfTheRun;
}

Status recoverLeftovers(const Spool& spool, bool mailWaits) {
  const std::string& inmsg = spool.inmsg().host;
  if (Status flushed = mailWaits && !inmsg.empty() ? syncDirectory(inmsg) : Status(); !flushed) {
    return flushed;
  }
  // What a killed run delivered but had yet to delete goes first, before any
  // of it could be converted again; its records tell a published message by
  // its temporary name being gone, so those are swept only after.
  finishRecordedDeletions(spool);
  if (!inmsg.empty()) removeLeftovers(inmsg);
  if (const std::string& parcel = spool.parcel().host; !parcel.empty()) removeLeftovers(parcel);
  return {};
}

DeliveryGroup::DeliveryGroup(const Spool& spool, Diagnostics& diagnostics)
    : spool_(spool), diagnostics_(diagnostics), maxMessages_(groupLimit()) {
  // One block for the run: grown anew for every group, the records of the
  // groups behind it would be left scattered over the heap.
  pending_.reserve(maxMessages_);
  deleting_.reserve(maxMessages_);
}

void DeliveryGroup::add(PendingMessage message) {
  pendingBytes_ += message.inbound.bytesWritten() + message.parcel.bytesWritten();
  pending_.push_back({std::move(message)});
}

bool DeliveryGroup::full() const {
  return pending_.size() >= maxMessages_ || pendingBytes_ >= kMaxBytes;
}

long long DeliveryGroup::deliver() {
  // The staged files of a message that stops short go when the group is
  // emptied, however the delivery ends; its block stays for the next group.
  struct Emptied {
    Group& group;
    ~Emptied() { group.clear(); }
  };
  Group& group = pending_;
  Emptied emptied{group};
  pendingBytes_ = 0;
  if (group.empty()) return 0;
  stageRecord(group);
  makeDurable(group);
  publishParcels(group);
  publishRecord(group);
  publish(group);
  amendRecord(group);
  commit(group);
  const long long committed = count(group, DeliveryState::kCommitted);
  // The last group's deletions have had this group's conversion and flushes
  // to go on beside; they end now, and this group's begin.
  finishDeletions();
  startDeletions();
  return committed;
}

DeliveryGroup::~DeliveryGroup() {
  if (inFlight_) DeletionCrew::instance().wait();
}

void DeliveryGroup::flushDeletions() {
  finishDeletions();
  Status flushed;
  if (std::exchange(outmsgUnflushed_, false)) flushed = syncDirectory(spool_.outmsg().host);
  // The attached files go after their messages: their deletions are durable
  // last, and the records go only once everything they name is gone for good.
  for (const std::string& directory : attachmentDirectories_) {
    if (!flushed) break;
    flushed = syncDirectory(directory);
  }
  attachmentDirectories_.clear();
  if (!flushed) {
    diagnostics_.aboutRun(spool_.outmsg().path + ": flush: " + flushed.errorText() +
                          " (the deletions of delivered files may not be durable; the next run "
                          "finishes them)");
    records_.clear();
    return;
  }
  for (const std::string& record : records_) removeRecord(spool_, record);
  records_.clear();
}

namespace {

// What the record says of one message: its source, and its attached file.
void recordMessage(const PendingMessage& m, const std::string& outmsgHost,
                   std::vector<RecordedFile>* files) {
  if (!m.keepSource) {
    // A later run may start in another directory.
    std::error_code failed;
    std::string directory = std::filesystem::absolute(outmsgHost, failed).string();
    if (failed) directory = outmsgHost;
    RecordedFile source{directory, m.name, m.sourceStamp};
    source.length = m.sourceLength;
    source.hash = m.sourceHash;
    source.stagedName = std::string(hostLeafName(m.inbound.temporaryPath()));
    files->push_back(std::move(source));
  }
  if (m.deletesAttachment && !m.keepSource) {
    RecordedFile attached{m.attachmentHostDirectory, m.attachment.name, m.attachmentStamp};
    attached.linked = m.attachmentLinked;
    // An attached file is told by its stamp: the hash of none of its bytes
    // spares a big copy a pass over them.
    attached.hash = ContentHash().value();
    attached.attachment = true;
    files->push_back(std::move(attached));
  }
}

}  // namespace

void DeliveryGroup::stageRecord(Group& group) {
  groupRecord_.clear();
  recorded_.clear();
  stagedRecord_ = StagedFile();
  std::vector<RecordedFile> files;
  for (size_t i = 0; i < group.size(); ++i) {
    const PendingMessage& m = group[i].message;
    if (m.keepSource) continue;
    recordMessage(m, spool_.outmsg().host, &files);
    recorded_.push_back(i);
  }
  if (files.empty()) return;
  // Named for this run and group, so that no record of a killed run is
  // replaced before the start-up recovery has finished it.
  std::string name = std::string(kRecordPrefix) + std::to_string(::getpid()) + "-" +
                     std::to_string(records_.size() + 1);
  // Without its record a group is delivered as before: at least once.
  if (loopbak::stageRecord(spool_, name, files, stagedRecord_)) {
    groupRecord_ = std::move(name);
  } else {
    stagedRecord_ = StagedFile();
    recorded_.clear();
  }
}

void DeliveryGroup::publishRecord(Group& group) {
  if (groupRecord_.empty()) return;
  const bool allOnTheirWay = std::all_of(recorded_.begin(), recorded_.end(), [&](size_t i) {
    return group[i].state == DeliveryState::kParcelPublished;
  });
  if (!allOnTheirWay || !stagedRecord_.publish()) {
    stagedRecord_.discard();
    groupRecord_.clear();
    recorded_.clear();
  }
}

void DeliveryGroup::amendRecord(Group& group) {
  if (groupRecord_.empty()) return;
  std::vector<RecordedFile> files;
  bool amended = false;
  for (size_t i : recorded_) {
    if (group[i].state == DeliveryState::kPublished) {
      recordMessage(group[i].message, spool_.outmsg().host, &files);
    } else {
      amended = true;
    }
  }
  if (!amended) return;
  // Its bytes are not flushed again: a power cut may leave it empty, and
  // then the group is delivered at least once.
  if (files.empty() || !writeRecord(spool_, groupRecord_, files)) {
    removeRecord(spool_, groupRecord_);
    groupRecord_.clear();
  }
}

void DeliveryGroup::makeDurable(Group& group) {
  std::vector<const StagedFile*> files;
  for (auto& [m, state] : group) {
    files.push_back(&m.inbound);
    if (m.parcel.active()) files.push_back(&m.parcel);
  }
  if (stagedRecord_.active()) files.push_back(&stagedRecord_);
  if (Status flushed = loopbak::makeDurable(files); !flushed) {
    for (auto& [m, state] : group)
      diagnostics_.keptWithError(m.sourcePath, "flush", flushed.error());
    return;
  }
  // What was read must still be what is on disk once the data is durable:
  // a source written meanwhile would be published torn, half old, half new.
  // Its staged files go, and it waits whole for the next run.
  for (auto& [m, state] : group) {
    if (!unchangedSince(m.source, m.sourceStamp) ||
        !stillAsHeld(m.sourceHold.get(), m.sourceReadHold)) {
      diagnostics_.keptWithReason(m.sourcePath, "publish " + m.targetPath,
                                  "the file changed while it was converted");
    } else if (m.attachmentDirectory.valid() &&
               (!unchangedSince(m.attachment, m.attachmentStamp) ||
                !stillAsHeld(m.attachmentHold.get(), m.attachmentReadHold))) {
      diagnostics_.keptWithReason(
          m.sourcePath, "publish " + m.targetPath,
          "the attached file " + m.attachmentPath + " changed while it was copied");
    } else {
      state = DeliveryState::kDurable;
      continue;
    }
    m.inbound.discard();
    m.parcel.discard();
  }
}

void DeliveryGroup::publishParcels(Group& group) {
  // The parcel copies go first, and their entries are made durable before
  // any message that names them appears: a message never names a missing file.
  std::set<std::string> parcelDirs;
  std::vector<bool> refused(group.size());
  for (size_t i = 0; i < group.size(); ++i) {
    auto& [m, state] = group[i];
    if (state != DeliveryState::kDurable || !m.parcel.active()) continue;
    if (Status published = m.parcel.publish(); published) {
      parcelDirs.insert(parentDirectory(m.parcel.finalPath()));
    } else {
      diagnostics_.keptWithError(m.sourcePath, "publish " + m.parcelPath, published.error());
      refused[i] = true;
    }
  }
  Status flushed;
  for (auto& dir : parcelDirs) {
    if (flushed = syncDirectory(dir); !flushed) break;
  }
  for (size_t i = 0; i < group.size(); ++i) {
    auto& [m, state] = group[i];
    if (state != DeliveryState::kDurable || refused[i]) continue;
    if (!flushed && !m.parcelPath.empty()) {
      diagnostics_.keptWithError(m.sourcePath, "flush " + m.parcelPath, flushed.error());
    } else {
      state = DeliveryState::kParcelPublished;
    }
  }
}

void DeliveryGroup::publish(Group& group) {
  for (auto& [m, state] : group) {
    if (state != DeliveryState::kParcelPublished) continue;
    if (Status published = m.inbound.publish(); !published) {
      diagnostics_.keptWithError(m.sourcePath, "publish " + m.targetPath, published.error());
    } else {
      state = DeliveryState::kPublished;
    }
  }
}

void DeliveryGroup::commit(Group& group) {
  if (count(group, DeliveryState::kPublished) == 0) return;
  if (Status flushed = syncDirectory(spool_.inmsg().host); !flushed) {
    // Whole in INMSG but not durable: a failed flush fails the passes, so the
    // sources stay and the messages do not count as converted.
    for (auto& [m, state] : group) {
      if (state == DeliveryState::kPublished)
        diagnostics_.keptWithError(m.sourcePath, "flush " + spool_.inmsg().path, flushed.error());
    }
    // Not committed: nothing may be deleted on the record's word.
    if (!groupRecord_.empty()) removeRecord(spool_, groupRecord_);
    return;
  }
  if (!groupRecord_.empty()) records_.push_back(std::move(groupRecord_));
  advance(group, DeliveryState::kPublished, DeliveryState::kCommitted);
}

void DeliveryGroup::startDeletions() {
  // The committed group moves aside; the emptied block it leaves is the next
  // group's.
  std::swap(pending_, deleting_);
  jobs_.clear();
  for (auto& d : deleting_) {
    if (d.state == DeliveryState::kCommitted && !d.message.keepSource) {
      jobs_.push_back({&d.message.source, &d.message.sourceStamp, &d.message.sourceHold,
                       &d.message.sourceReadHold});
    }
  }
  outcomes_.assign(jobs_.size(), Deletion{});
  // One deletion is done when it is finished: a crew for it alone would
  // cost a small run more than it saves.
  if (jobs_.size() < 2) return;
  work_ = [this](size_t i) { outcomes_[i] = deleteOne(jobs_[i]); };
  DeletionCrew::instance().start(jobs_.size(), work_);
  inFlight_ = true;
}

void DeliveryGroup::finishDeletions() {
  if (std::exchange(inFlight_, false)) {
    DeletionCrew::instance().wait();
  } else if (jobs_.size() == 1) {
    outcomes_[0] = deleteOne(jobs_[0]);
  }
  jobs_.clear();
  Group& group = deleting_;
  auto deletes = [](const Delivery& d) {
    return d.state == DeliveryState::kCommitted && !d.message.keepSource;
  };
  std::vector<Deletion>& outcomes = outcomes_;
  // Reported in message order, whichever thread finished first.
  auto outcome = outcomes.begin();
  for (auto& d : group) {
    auto& [m, state] = d;
    if (state != DeliveryState::kCommitted) continue;
    if (!deletes(d)) {
      diagnostics_.deliveredAndKept(m.sourcePath, m.keepWhat, m.keepReason,
                                    KeptFor::kAttachmentRetry);
      continue;
    }
    const Deletion& deletion = *outcome++;
    if (deletion.changed) {
      // Written or replaced since it was read: what was delivered is not all
      // of it, so it stays for the next run.
      diagnostics_.keptAfterDelivery(m.sourcePath, "delete",
                                     "the file changed while it was converted");
    } else if (deletion.status) {
      state = DeliveryState::kSourceDeleted;
    } else if (deletion.readOnly) {
      diagnostics_.deliveredAndKept(m.sourcePath, "delivered, not deleted", "the file is read-only",
                                    KeptFor::kReadOnly);
    } else {
      diagnostics_.deliveredAndKept(m.sourcePath, "delivered, not deleted",
                                    errorText(deletion.status.error()), KeptFor::kNotDeletable);
    }
  }
  // Those whose source could not go are in INMSG and will be tried again.
  deliveredAndKept_ += count(group, DeliveryState::kCommitted);
  outmsgUnflushed_ = outmsgUnflushed_ || count(group, DeliveryState::kSourceDeleted) > 0;
  flushOutmsg(group);
  deleteAttachments(group);
  group.clear();
}

void DeliveryGroup::flushOutmsg(Group& group) {
  // Only an attached file waits for the deletions to be durable; without one
  // they become durable with a later group's flush or at the run's end, and a
  // crash before that only brings back a source that is delivered again.
  const bool attachmentWaits = std::any_of(group.begin(), group.end(), [](const Delivery& d) {
    return d.state == DeliveryState::kSourceDeleted && d.message.deletesAttachment;
  });
  if (!attachmentWaits) return;
  // The outbound deletions are made durable before any attached file goes,
  // so no crash can bring back a message whose attachment is gone.
  if (Status flushed = syncDirectory(spool_.outmsg().host); !flushed) {
    // A surplus attached file is the safe side of this failure.
    for (auto& [m, state] : group) {
      if (state != DeliveryState::kSourceDeleted || !m.deletesAttachment) continue;
      diagnostics_.deliveredWithNote(m.sourcePath,
                                     "flush " + spool_.outmsg().path + " (attached file " +
                                         m.attachmentPath + " left in place)",
                                     flushed.errorText());
    }
    return;
  }
  outmsgUnflushed_ = false;
  advance(group, DeliveryState::kSourceDeleted, DeliveryState::kOutmsgFlushed);
}

void DeliveryGroup::deleteAttachments(Group& group) {
  auto deletes = [](const Delivery& d) {
    return d.state == DeliveryState::kOutmsgFlushed && d.message.deletesAttachment;
  };
  std::vector<DeletionJob> jobs;
  for (auto& d : group) {
    if (deletes(d))
      jobs.push_back({&d.message.attachment, &d.message.attachmentStamp, &d.message.attachmentHold,
                      &d.message.attachmentReadHold});
  }
  std::vector<Deletion> outcomes = deleteAll(jobs);
  auto outcome = outcomes.begin();
  for (auto& d : group) {
    if (!deletes(d)) continue;
    auto& [m, state] = d;
    const Deletion& deletion = *outcome++;
    if (deletion.changed) {
      diagnostics_.deliveredWithNote(
          m.sourcePath, "delete (attached file " + m.attachmentPath + " left in place)",
          "the file changed while it was copied");
    } else if (!deletion.status) {
      diagnostics_.deliveredWithNote(
          m.sourcePath, "delete (attached file " + m.attachmentPath + " left in place)",
          deletion.status.errorText());
    } else {
      attachmentDirectories_.insert(m.attachmentHostDirectory);
      state = DeliveryState::kAttachmentDeleted;
    }
  }
}

}  // namespace loopbak
