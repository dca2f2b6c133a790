// A converted message waiting for its group to become durable.
#pragma once

#include <cstdint>
#include <string>

#include "convert/held_source.h"
#include "services/staged_file.h"

namespace loopbak {

// Everything the delivery of one message needs once its pass has ended.
struct PendingMessage {
  // The name in OUTMSG as the directory gives it, and the inbound name.
  std::string name;
  // Paths as the run names them, for diagnostics: the inbound file, and the
  // parcel file (empty when none).
  std::string targetPath;
  std::string parcelPath;
  StagedFile inbound;  // the complete inbound file, not yet published
  StagedFile parcel;   // the attached file's parcel file; inactive when none
  // The outbound file, in OUTMSG as the run holds it open.
  HeldSource source;
  // The attached file that was staged, in its directory as it was opened for
  // that and held since; none held when no file was staged.
  HeldSource attachment;
  bool deletesAttachment = false;  // false where it lies in the spool
  // What the record of pending deletions needs besides: how many bytes of
  // the message were read and their hash, the attached file's directory on
  // the host, and whether its parcel file is the file itself under a new name.
  uint64_t sourceLength = 0;
  uint64_t sourceHash = 0;
  std::string attachmentHostDirectory;
  bool attachmentLinked = false;
  bool attachmentSeen = false;  // a second attachment line moves nothing
  bool keepSource = false;      // an attachment failed: the message stays
  std::string keepWhat;         // what failed, for a kept message
  std::string keepReason;       // and why
};

}  // namespace loopbak
