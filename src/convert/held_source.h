// A file the run has read and holds until it deletes it: an outbound
// message, or the attached file a message moved. Held from its open on, so
// the run can tell at each later step whether anyone wrote it meanwhile.
#pragma once

#include <string>

#include "platform/descriptor.h"
#include "platform/lasting_identity.h"
#include "services/file_ops.h"
#include "services/held_file.h"

namespace loopbak {

struct HeldSource {
  // The directory it lies in, held for the run's own use where no one else
  // holds it (an attached file's; OUTMSG's is the spool's), and the entry
  // that reaches the file inside that directory.
  Descriptor directory;
  DirectoryEntry entry;
  // Its stamp as it was read: changed since, the file is not deleted.
  FileStamp stamp;
  // Its descriptor, under a read lease or shared locks until it is deleted,
  // so that a writer who locks first waits, and how it is held.
  HeldFile hold;
  ReadHold readHold;
  // What names it across a reboot, for the record; asked as it is taken
  // into the group, on the converting thread.
  LastingIdentity lasting;

  // Whether a file is held here.
  bool held() const { return entry.directory >= 0; }
  // Whether it is still what was read: the same stamp, and no writer opened
  // it (the lease is unbroken) or, without a lease, its bytes hash the same.
  bool unchanged() const;
  // Deletes it only while it is unchanged, and then gives up its hold on the
  // same thread: the last close frees its blocks, which waits on the disk as
  // long as the deletion. Safe to call for several sources at once.
  Deletion deleteIfUnchanged();
  // The same in two steps, for a caller that closes on other threads than
  // it deletes on: the hold stays until the second.
  Deletion unlinkIfUnchanged();
  void closeIfDeleted(const Deletion& outcome);
};

}  // namespace loopbak
