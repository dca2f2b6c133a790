// A converted message waiting for its group to become durable.
#pragma once

#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "services/file_ops.h"
#include "services/held_file.h"
#include "services/staged_file.h"

namespace loopbak {

// Everything the delivery of one message needs once its pass has ended.
struct PendingMessage {
  // The name in OUTMSG as the directory gives it, and the inbound name.
  std::string name;
  // Paths as the run names them (DOS form stays DOS form), for diagnostics.
  std::string sourcePath;      // the outbound file
  std::string targetPath;      // the inbound file
  std::string parcelPath;      // the parcel copy; empty when none
  std::string attachmentPath;  // the attached file that was copied; empty when none
  // The outbound file, in OUTMSG as the run holds it open.
  DirectoryEntry source;
  StagedFile inbound;  // the complete inbound file, not yet published
  StagedFile parcel;   // the attachment's copy; inactive when none
  // The attached file that was copied, in its directory as it was opened for
  // the copy and held since; no directory when none was copied.
  Descriptor attachmentDirectory;
  DirectoryEntry attachment;
  bool deletesAttachment = false;  // false where it lies in the spool
  // The outbound file and the attached file, held under shared locks until
  // they are deleted, so that a writer who locks first waits.
  HeldFile sourceHold;
  HeldFile attachmentHold;
  ReadHold sourceReadHold;
  ReadHold attachmentReadHold;
  // What the record of pending deletions needs: how many bytes of the
  // message were read and their hash, the attached file's directory on the
  // host, and whether its parcel file is the file itself under a new name.
  uint64_t sourceLength = 0;
  uint64_t sourceHash = 0;
  std::string attachmentHostDirectory;
  bool attachmentLinked = false;
  // The two files as they were read: changed since, they are not deleted.
  FileStamp sourceStamp;
  FileStamp attachmentStamp;
  bool attachmentSeen = false;  // a second attachment line moves nothing
  bool keepSource = false;      // an attachment failed: the message stays
  std::string keepWhat;         // what failed, for a kept message
  std::string keepReason;       // and why
};

}  // namespace loopbak
