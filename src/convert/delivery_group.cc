#include "convert/delivery_group.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "platform/sys.h"
#include "services/file_ops.h"

namespace loopbak {
namespace {

// Bounds on what waits for one flush: descriptors and unflushed data.
constexpr size_t kMaxMessages = 128;
constexpr unsigned long long kMaxBytes = 64ull << 20;

// A waiting message holds four descriptors (its inbound file, parcel copy,
// and the held outbound and attached files); a pass needs a few more, and
// the rest of the run some.
size_t groupLimit() {
  long spare = (sys::descriptorLimit() - 32) / 5;
  return static_cast<size_t>(std::clamp<long>(spare, 1, static_cast<long>(kMaxMessages)));
}

}  // namespace

DeliveryGroup::DeliveryGroup(std::string inmsg, std::string outmsg, std::string inmsgHost,
                             std::string outmsgHost, Diagnostics& diagnostics)
    : inmsg_(std::move(inmsg)),
      outmsg_(std::move(outmsg)),
      inmsgHost_(std::move(inmsgHost)),
      outmsgHost_(std::move(outmsgHost)),
      diagnostics_(diagnostics),
      maxMessages_(groupLimit()) {}

void DeliveryGroup::add(PendingMessage message) {
  pendingBytes_ += message.inbound.bytesWritten() + message.parcel.bytesWritten();
  pending_.push_back(std::move(message));
}

bool DeliveryGroup::full() const {
  return pending_.size() >= maxMessages_ || pendingBytes_ >= kMaxBytes;
}

long long DeliveryGroup::deliver() {
  std::vector<PendingMessage> group = std::exchange(pending_, {});
  pendingBytes_ = 0;
  if (group.empty()) return 0;

  std::vector<int> fds;
  for (auto& m : group) {
    fds.push_back(m.inbound.fd());
    if (m.parcel.active()) fds.push_back(m.parcel.fd());
  }
  if (int error = makeDurable(fds)) {
    for (auto& m : group) diagnostics_.add(m.sourcePath, "flush", error);
    return 0;  // the staged files go with `group`
  }

  // What was read must still be what is on disk once the data is durable:
  // a source written meanwhile would be published torn, half old, half new.
  // Its staged files go, and it waits whole for the next run.
  std::vector<PendingMessage*> intact;
  for (auto& m : group) {
    if (!unchangedSince(m.sourceHost, m.sourceStamp)) {
      diagnostics_.keep(m.sourcePath, "publish " + m.targetPath,
                        "the file changed while it was converted");
    } else if (!m.copiedHost.empty() && !unchangedSince(m.copiedHost, m.attachmentStamp)) {
      diagnostics_.keep(m.sourcePath, "publish " + m.targetPath,
                        "the attached file " + m.attachmentPath + " changed while it was copied");
    } else {
      intact.push_back(&m);
      continue;
    }
    m.inbound.discard();
    m.parcel.discard();
  }

  // The parcel copies go first, and their entries are made durable before
  // any message that names them appears: a message never names a missing file.
  std::vector<PendingMessage*> ready;
  std::set<std::string> parcelDirs;
  for (auto* mp : intact) {
    PendingMessage& m = *mp;
    if (!m.parcel.active()) {
      ready.push_back(&m);
    } else if (m.parcel.publish()) {
      parcelDirs.insert(parentDirectory(m.parcel.finalPath()));
      ready.push_back(&m);
    } else {
      diagnostics_.add(m.sourcePath, "publish " + m.parcelPath, m.parcel.error());
    }
  }
  int parcelError = 0;
  for (auto& dir : parcelDirs) {
    if (parcelError == 0) parcelError = syncDirectory(dir);
  }

  std::vector<PendingMessage*> published;
  for (auto* m : ready) {
    if (parcelError != 0 && !m->parcelPath.empty()) {
      diagnostics_.add(m->sourcePath, "flush " + m->parcelPath, parcelError);
    } else if (!m->inbound.publish()) {
      diagnostics_.add(m->sourcePath, "publish " + m->targetPath, m->inbound.error());
    } else {
      published.push_back(m);
    }
  }
  if (published.empty()) return 0;
  if (int error = syncDirectory(inmsgHost_)) {
    // Whole in INMSG but not durable: a failed flush fails the passes, so the
    // sources stay and the messages do not count as converted.
    for (auto* m : published) diagnostics_.add(m->sourcePath, "flush " + inmsg_, error);
    return 0;
  }

  std::vector<PendingMessage*> deleted;
  for (auto* m : published) {
    if (m->keepSource) {
      diagnostics_.keep(m->sourcePath, m->keepWhat, m->keepReason);
      ++deliveredAndKept_;
      continue;
    }
    if (!unchangedSince(m->sourceHost, m->sourceStamp)) {
      // Written or replaced since it was read: what was delivered is not all
      // of it, so it stays for the next run.
      diagnostics_.keep(m->sourcePath, "delete", "the file changed while it was converted");
      ++deliveredAndKept_;
    } else if (deleteHostFile(m->sourceHost)) {
      deleted.push_back(m);
    } else {
      diagnostics_.add(m->sourcePath, "delete", errno);
      ++deliveredAndKept_;
    }
  }
  // The outbound deletions are made durable before any attached file goes,
  // so no crash can bring back a message whose attachment is gone.
  if (deleted.empty()) return static_cast<long long>(published.size());
  if (int flushError = syncDirectory(outmsgHost_)) {
    // A surplus attached file is the safe side of this failure.
    for (auto* m : deleted) {
      if (m->attachmentHost.empty()) continue;
      diagnostics_.note(
          m->sourcePath,
          "flush " + outmsg_ + " (attached file " + m->attachmentPath + " left in place)",
          errorText(flushError));
    }
    return static_cast<long long>(published.size());
  }
  for (auto* m : deleted) {
    if (m->attachmentHost.empty()) continue;
    if (!unchangedSince(m->attachmentHost, m->attachmentStamp)) {
      diagnostics_.note(m->sourcePath,
                        "delete (attached file " + m->attachmentPath + " left in place)",
                        "the file changed while it was copied");
    } else if (!deleteHostFile(m->attachmentHost)) {
      diagnostics_.note(m->sourcePath,
                        "delete (attached file " + m->attachmentPath + " left in place)",
                        errorText(errno));
    }
  }
  return static_cast<long long>(published.size());
}

}  // namespace loopbak
