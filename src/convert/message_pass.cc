#include "convert/message_pass.h"

#include <sys/stat.h>

#include <cerrno>

#include "convert/attachment.h"
#include "platform/host_path.h"
#include "platform/lasting_identity.h"
#include "services/held_file.h"
#include "services/time_stamp.h"

namespace loopbak {

MessagePass::MessagePass(const PassContext& context, std::string_view name)
    : context_(context), name_(name) {
  message_.source.entry.name = name_;
}

std::string MessagePass::sourcePath() const { return context_.spool->outmsg().pathOf(name_); }

std::string MessagePass::targetPath() const { return context_.spool->inmsg().pathOf(name_); }

std::optional<PendingMessage> MessagePass::run() {
  context_.progress->fileStarted(sourcePath());
  if (!open() || !lines() || !finish()) return std::nullopt;
  return std::move(message_);
}

bool MessagePass::kept(std::string_view what, const Status& failure) {
  context_.diagnostics->keptWithError(sourcePath(), what, failure.error());
  return false;
}

bool MessagePass::open() {
  const Spool& spool = *context_.spool;
  // Both directories were resolved once for the run. A source's name is the
  // directory's own and needs no resolving; in INMSG only the name is matched.
  // The source is opened in OUTMSG as the run holds it, never through a link.
  if (!spool.outmsg().fd.valid() || spool.inmsg().host.empty()) {
    const Status& opened = spool.outmsg().opened;
    return kept("open", opened.ok() ? Status::failed(Step::kOpen, ENOENT) : opened);
  }
  message_.source.entry = {spool.outmsg().fd.get(), name_};
  const std::string& inmsgHost = spool.inmsg().host;
  const std::string targetName = spool.dosInmsg() ? matchName(inmsgHost, name_) : name_;

  if (Status opened = input_.open(name_, message_.source.entry.directory); !opened.ok()) {
    return kept("open", opened);
  }
  // A writer that has the file open, or holds a lock on it, is not done:
  // its message waits for a run that finds it free.
  if (Status held = holdForReading(input_.descriptor(), input_.openedStatus().st_size,
                                   &message_.source.readHold);
      !held.ok()) {
    if (std::string_view wait = waitReason(held); !wait.empty()) {
      context_.diagnostics->keptWithReason(sourcePath(), "open", wait);
      return false;
    }
    return kept("open", held);
  }
  input_.heldAs(message_.source.readHold);
  // Staged in INMSG's work directory, published into INMSG as the run holds
  // it: a run without them converts nothing.
  const Status created =
      spool.inmsgWork() < 0 || !spool.inmsg().fd.valid()
          ? Status::failed(Step::kCreate, EBADF)
          : message_.inbound.create(spool.inmsgWork(), spool.inmsg().fd.get(), targetName);
  if (!created.ok()) {
    return kept("create " + targetPath(), created);
  }
  message_.inbound.takePermissionsOf(input_.descriptor(), input_.openedStatus());
  message_.inbound.append("NDN: Y\r\n");
  // The date and the stamp come from the status that gave the length to read:
  // one taken later could already include a writer's growth, which then
  // passes the checks unseen and is deleted undelivered.
  message_.source.stamp = stampOf(input_.openedStatus());
  return true;
}

bool MessagePass::lines() {
  const LineStarts& ruleStarts = context_.rules->lineStarts();
  std::string line;
  while (!input_.atEnd()) {
    // Whole lines that no rule can match go out as they stand, a run at once;
    // they leave the header as it was, and they end in CR LF.
    if (!inLongLine_) {
      size_t plainLines = 0;
      std::string_view plain = input_.takePlainLines(ruleStarts, &plainLines);
      if (plainLines > 0) {
        context_.progress->linesRead(static_cast<long long>(plainLines));
        afterBareCr_ = false;
        if (!message_.inbound.append(plain).ok()) break;
        continue;
      }
    }
    bool complete = true;
    if (Status read = input_.readLine(line, &complete); !read.ok()) return kept("read", read);
    context_.progress->linesRead(1);
    if (complete && !inLongLine_ && !rewrite(line)) return false;
    message_.inbound.append(line);
    if (complete) message_.inbound.append("\r\n");
    inLongLine_ = !complete;
    afterBareCr_ = input_.lineEnd() == LineEnd::kCr;
    if (!message_.inbound.status().ok()) break;
  }
  context_.progress->passEnded();
  return true;
}

bool MessagePass::rewrite(std::string& line) {
  const time_t modified = input_.openedStatus().st_mtime;
  auto makeDateLine = [modified] {
    return "Date: " + dateText(packDate(modified)) + " at " + timeText(packTime(modified));
  };
  const bool empty = line.empty();
  const bool attachment =
      context_.rules->rewriteLine(line, makeDateLine) == LineRule::kAttachment && !inBody_;
  inBody_ = inBody_ || empty;
  if (!attachment) return true;
  if (afterBareCr_) {
    context_.diagnostics->deliveredWithNote(
        sourcePath(), "attachment " + line.substr(kAttachmentPrefix.size()) + " not moved",
        "the line follows a bare CR inside another line");
    return true;
  }
  return relocateAttachment(line, message_, context_);
}

bool MessagePass::finish() {
  if (const Status& read = input_.failure(); !read.ok()) return kept("read", read);
  message_.sourceLength = input_.bytesRead();
  message_.sourceHash = input_.hashOfBytesRead();
  message_.source.hold = HeldFile(input_.takeDescriptor());
  message_.source.lasting = lastingIdentityOf(message_.source.hold.get());
  if (Status written = message_.inbound.flushBuffer(); !written.ok()) {
    return kept(std::string(written.stepText()) + " " + targetPath(), written);
  }
  // The permission bits go on before the group's data flush, to be durable
  // with the bytes: here, beside the line work, rather than on the delivery
  // thread, whose renames the next group waits for.
  for (StagedFile* file : {&message_.inbound, message_.parcel()}) {
    if (file == nullptr || !file->active()) continue;
    if (Status set = file->applyPermissions(); !set.ok()) {
      return kept("publish " + targetPath(), set);
    }
  }
  return true;
}

}  // namespace loopbak
