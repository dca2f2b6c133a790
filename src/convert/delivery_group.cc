#include "convert/delivery_group.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/host_path.h"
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

// A waiting message holds four descriptors (its inbound file, parcel copy,
// and the held outbound and attached files); one more is kept spare for each,
// and the rest of the run needs a few.
constexpr long kDescriptorsPerMessage = 5;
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

// Deletions wait on the disk, so a few run at once.
constexpr size_t kDeletionThreads = 4;

// A file to delete if it is unchanged, and the descriptor that holds it.
struct DeletionJob {
  const std::string* hostPath;
  const FileStamp* stamp;
  HeldFile* hold;
};

// A few threads that live as long as the process and take part in every
// batch of deletions: threads made anew for each group each touch fresh stack
// and heap, and the run's memory grew with the number of groups.
class DeletionCrew {
 public:
  static DeletionCrew& instance() {
    static DeletionCrew crew;
    return crew;
  }

  // Calls work(i) for every i below `count`, on the crew and on the calling
  // thread; returns once every call has returned.
  void run(size_t count, const std::function<void(size_t)>& work) {
    {
      std::lock_guard<std::mutex> held(mutex_);
      work_ = &work;
      count_ = count;
      next_ = 0;
      busy_ = threads_.size();
      ++batch_;
    }
    wake_.notify_all();
    share();
    std::unique_lock<std::mutex> held(mutex_);
    done_.wait(held, [this] { return busy_ == 0; });
    work_ = nullptr;
  }

 private:
  DeletionCrew() {
    for (size_t t = 1; t < kDeletionThreads; ++t) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the ones there are do the work
      }
    }
  }

  ~DeletionCrew() {
    {
      std::lock_guard<std::mutex> held(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  // Takes calls of the current batch until none is left.
  void share() {
    for (size_t i; (i = next_.fetch_add(1)) < count_;) (*work_)(i);
  }

  void serve() {
    unsigned long seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> held(mutex_);
        wake_.wait(held, [&] { return stopping_ || batch_ != seen; });
        if (stopping_) return;
        seen = batch_;
      }
      share();
      std::lock_guard<std::mutex> held(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;          // crew threads still at the current batch
  unsigned long batch_ = 0;  // counts the batches handed out
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Deletes each file of `jobs` only while it is unchanged, from a few threads;
// gives the outcomes in the order of `jobs`.
std::vector<Deletion> deleteAll(const std::vector<DeletionJob>& jobs) {
  std::vector<Deletion> outcomes(jobs.size());
  if (jobs.empty()) return outcomes;
  std::function<void(size_t)> work = [&](size_t i) {
    outcomes[i] = deleteIfUnchanged(*jobs[i].hostPath, *jobs[i].stamp);
    // The last close of a deleted file frees its blocks, which waits on the
    // disk as long as the deletion: it goes on the same thread.
    if (!outcomes[i].changed && outcomes[i].status) jobs[i].hold->release();
  };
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

Status recoverLeftovers(const std::string& inmsg, const std::optional<std::string>& inmsgHost) {
  if (inmsgHost) {
    if (Status flushed = syncDirectory(*inmsgHost); !flushed) return flushed;
    removeLeftovers(*inmsgHost);
  }
  if (std::optional<std::string> parcel = hostPath(inmsg + "parcel")) removeLeftovers(*parcel);
  return {};
}

DeliveryGroup::DeliveryGroup(std::string inmsg, std::string outmsg, std::string inmsgHost,
                             std::string outmsgHost, Diagnostics& diagnostics)
    : inmsg_(std::move(inmsg)),
      outmsg_(std::move(outmsg)),
      inmsgHost_(std::move(inmsgHost)),
      outmsgHost_(std::move(outmsgHost)),
      diagnostics_(diagnostics),
      maxMessages_(groupLimit()) {
  // One block for the run: grown anew for every group, the records of the
  // groups behind it would be left scattered over the heap.
  pending_.reserve(maxMessages_);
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
  if (group.empty() || !makeDurable(group)) return 0;
  publish(group, publishParcels(group));
  if (!commit(group)) return 0;
  long long committed = count(group, DeliveryState::kCommitted);
  deleteSources(group);
  // Those whose source could not go are in INMSG and will be tried again.
  deliveredAndKept_ += count(group, DeliveryState::kCommitted);
  outmsgUnflushed_ = outmsgUnflushed_ || count(group, DeliveryState::kSourceDeleted) > 0;
  // Only an attached file waits for the deletions to be durable; without one
  // they become durable with a later group's flush or at the run's end, and a
  // crash before that only brings back a source that is delivered again.
  bool attachmentWaits = std::any_of(group.begin(), group.end(), [](const Delivery& d) {
    return d.state == DeliveryState::kSourceDeleted && !d.message.attachmentHost.empty();
  });
  if (attachmentWaits && flushOutmsg(group)) deleteAttachments(group);
  return committed;
}

void DeliveryGroup::flushDeletions() {
  // Nothing waits on it: a failure leaves sources that may come back.
  if (std::exchange(outmsgUnflushed_, false)) syncDirectory(outmsgHost_);
}

bool DeliveryGroup::makeDurable(Group& group) {
  std::vector<const StagedFile*> files;
  for (auto& [m, state] : group) {
    files.push_back(&m.inbound);
    if (m.parcel.active()) files.push_back(&m.parcel);
  }
  if (Status flushed = loopbak::makeDurable(files); !flushed) {
    for (auto& [m, state] : group)
      diagnostics_.keptWithError(m.sourcePath, "flush", flushed.error());
    return false;
  }
  // What was read must still be what is on disk once the data is durable:
  // a source written meanwhile would be published torn, half old, half new.
  // Its staged files go, and it waits whole for the next run.
  for (auto& [m, state] : group) {
    if (!unchangedSince(m.sourceHost, m.sourceStamp)) {
      diagnostics_.keptWithReason(m.sourcePath, "publish " + m.targetPath,
                                  "the file changed while it was converted");
    } else if (!m.copiedHost.empty() && !unchangedSince(m.copiedHost, m.attachmentStamp)) {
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
  return true;
}

Status DeliveryGroup::publishParcels(Group& group) {
  // The parcel copies go first, and their entries are made durable before
  // any message that names them appears: a message never names a missing file.
  std::set<std::string> parcelDirs;
  for (auto& [m, state] : group) {
    if (state != DeliveryState::kDurable) continue;
    if (!m.parcel.active()) {
      state = DeliveryState::kParcelPublished;
    } else if (m.parcel.publish()) {
      parcelDirs.insert(parentDirectory(m.parcel.finalPath()));
      state = DeliveryState::kParcelPublished;
    } else {
      diagnostics_.keptWithError(m.sourcePath, "publish " + m.parcelPath,
                                 m.parcel.status().error());
    }
  }
  for (auto& dir : parcelDirs) {
    if (Status flushed = syncDirectory(dir); !flushed) return flushed;
  }
  return {};
}

void DeliveryGroup::publish(Group& group, const Status& parcelFlush) {
  for (auto& [m, state] : group) {
    if (state != DeliveryState::kParcelPublished) continue;
    if (!parcelFlush && !m.parcelPath.empty()) {
      diagnostics_.keptWithError(m.sourcePath, "flush " + m.parcelPath, parcelFlush.error());
    } else if (!m.inbound.publish()) {
      diagnostics_.keptWithError(m.sourcePath, "publish " + m.targetPath,
                                 m.inbound.status().error());
    } else {
      state = DeliveryState::kPublished;
    }
  }
}

bool DeliveryGroup::commit(Group& group) {
  if (count(group, DeliveryState::kPublished) == 0) return false;
  if (Status flushed = syncDirectory(inmsgHost_); !flushed) {
    // Whole in INMSG but not durable: a failed flush fails the passes, so the
    // sources stay and the messages do not count as converted.
    for (auto& [m, state] : group) {
      if (state == DeliveryState::kPublished)
        diagnostics_.keptWithError(m.sourcePath, "flush " + inmsg_, flushed.error());
    }
    return false;
  }
  advance(group, DeliveryState::kPublished, DeliveryState::kCommitted);
  return true;
}

void DeliveryGroup::deleteSources(Group& group) {
  auto deletes = [](const Delivery& d) {
    return d.state == DeliveryState::kCommitted && !d.message.keepSource;
  };
  std::vector<DeletionJob> jobs;
  for (auto& d : group) {
    if (deletes(d))
      jobs.push_back({&d.message.sourceHost, &d.message.sourceStamp, &d.message.sourceHold});
  }
  std::vector<Deletion> outcomes = deleteAll(jobs);
  // Reported in message order, whichever thread finished first.
  auto outcome = outcomes.begin();
  for (auto& d : group) {
    auto& [m, state] = d;
    if (state != DeliveryState::kCommitted) continue;
    if (!deletes(d)) {
      diagnostics_.keptAfterDelivery(m.sourcePath, m.keepWhat, m.keepReason);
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
    } else {
      diagnostics_.keptAfterDelivery(m.sourcePath, "delete", deletion.status.error());
    }
  }
}

bool DeliveryGroup::flushOutmsg(Group& group) {
  // The outbound deletions are made durable before any attached file goes,
  // so no crash can bring back a message whose attachment is gone.
  if (count(group, DeliveryState::kSourceDeleted) == 0) return false;
  if (Status flushed = syncDirectory(outmsgHost_); !flushed) {
    // A surplus attached file is the safe side of this failure.
    for (auto& [m, state] : group) {
      if (state != DeliveryState::kSourceDeleted || m.attachmentHost.empty()) continue;
      diagnostics_.deliveredWithNote(
          m.sourcePath,
          "flush " + outmsg_ + " (attached file " + m.attachmentPath + " left in place)",
          errorText(flushed.error()));
    }
    return false;
  }
  outmsgUnflushed_ = false;
  advance(group, DeliveryState::kSourceDeleted, DeliveryState::kOutmsgFlushed);
  return true;
}

void DeliveryGroup::deleteAttachments(Group& group) {
  auto deletes = [](const Delivery& d) {
    return d.state == DeliveryState::kOutmsgFlushed && !d.message.attachmentHost.empty();
  };
  std::vector<DeletionJob> jobs;
  for (auto& d : group) {
    if (deletes(d))
      jobs.push_back(
          {&d.message.attachmentHost, &d.message.attachmentStamp, &d.message.attachmentHold});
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
          errorText(deletion.status.error()));
    } else {
      state = DeliveryState::kAttachmentDeleted;
    }
  }
}

}  // namespace loopbak
