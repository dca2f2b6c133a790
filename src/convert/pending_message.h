// A converted message waiting for its group to become durable.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "convert/held_source.h"
#include "services/staged_file.h"

namespace loopbak {

// What a message's attachment line leaves for its delivery. Held apart from
// the message: most messages carry none, and a run holds four groups of
// messages at once.
struct PendingAttachment {
  StagedFile parcel;  // the attached file's parcel file; inactive when none
  // The parcel file as the run names it, for diagnostics; empty when none.
  std::string parcelPath;
  // The attached file that was staged, in its directory as it was opened for
  // that and held since; none held when no file was staged.
  HeldSource file;
  // The attached file as the message names it (DOS form stays DOS form), for
  // diagnostics; a message is named by OUTMSG's path and its name.
  std::string filePath;
  bool deletes = false;  // false where it lies in the spool
  // For the record of pending deletions: its directory on the host, and
  // whether its parcel file is the file itself under a new name.
  std::string hostDirectory;
  bool linked = false;
  // A message kept for a later run because its attachment failed: what
  // failed, and why.
  std::string keepWhat;
  std::string keepReason;
};

// Everything the delivery of one message needs once its pass has ended.
struct PendingMessage {
  StagedFile inbound;  // the complete inbound file, not yet published
  // The outbound file, in OUTMSG as the run holds it open; its entry's name
  // is the message's name.
  HeldSource source;
  // What the record of pending deletions needs besides: how many bytes of
  // the message were read and their hash.
  uint64_t sourceLength = 0;
  uint64_t sourceHash = 0;
  // Made at its first attachment line; none for a message without one.
  std::unique_ptr<PendingAttachment> attached;
  bool keepSource = false;  // an attachment failed: the message stays

  // The name in OUTMSG as the directory gives it, and the inbound name.
  const std::string& name() const { return source.entry.name; }
  // Its parcel file, while one is staged and not yet published or discarded.
  StagedFile* parcel() {
    return attached && attached->parcel.active() ? &attached->parcel : nullptr;
  }
  const StagedFile* parcel() const {
    return attached && attached->parcel.active() ? &attached->parcel : nullptr;
  }
  // Whether an attached file was staged and is held.
  bool holdsAttachment() const { return attached && attached->file.held(); }
  // Whether its attached file goes once the message is delivered.
  bool deletesAttachment() const { return attached && attached->deletes; }
};

}  // namespace loopbak
