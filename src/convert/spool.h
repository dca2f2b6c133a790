// OUTMSG, INMSG and INMSG's parcel directory as a run finds them once its
// checks have passed: resolved on the host once, identified and held open for
// the whole run. The locks, the recovery, the conversion and the delivery all
// take them from here.
#pragma once

#include <optional>
#include <string>

#include "platform/descriptor.h"
#include "platform/file_identity.h"
#include "platform/status.h"

namespace loopbak {

// One directory of the spool.
struct SpoolDirectory {
  // As the run names it, ending with a separator (a DOS-form text stays in
  // DOS form): for the screen and the diagnostics.
  std::string path;
  // On the host, ending with "/"; empty when the path names no host place
  // (a drive that is not mapped).
  std::string host;
  // What stands there, when anything does; a directory only when `isDirectory`.
  std::optional<FileIdentity> identity;
  bool isDirectory = false;
  // Held open for the run (OUTMSG and INMSG) when it is a directory that
  // can be opened: the locks, the sources' opens and deletions and the
  // records of pending deletions reach this directory and no other through
  // it. The directory flushes, the staged files, the sweep and the scan go
  // by `host`.
  Descriptor fd;
  // How its open went: ok() when it was opened or is no directory to open.
  Status opened;
};

class Spool {
 public:
  // Resolves the two directory texts in their final forms (ending with a
  // separator) and opens OUTMSG and INMSG.
  static Spool resolve(const std::string& outmsg, const std::string& inmsg);

  const SpoolDirectory& outmsg() const { return outmsg_; }
  const SpoolDirectory& inmsg() const { return inmsg_; }
  const SpoolDirectory& parcel() const { return parcel_; }
  // Whether INMSG's names are matched without regard to case.
  bool dosInmsg() const { return dosInmsg_; }
  // Whether something other than a directory stands at INMSG: the checks
  // pass it, but no message can go there.
  bool inmsgIsNoDirectory() const { return inmsgIsNoDirectory_; }
  // Whether the parcel directory is INMSG or OUTMSG itself (a link, a bind
  // mount): a copy there would be taken for a message, or replaced by one.
  bool parcelIsSpool() const;
  // Whether a directory is one of the three, whose files are messages or
  // their copies and are never deleted as attached files.
  bool holds(const FileIdentity& directory) const;

 private:
  SpoolDirectory outmsg_;
  SpoolDirectory inmsg_;
  SpoolDirectory parcel_;
  bool dosInmsg_ = false;
  bool inmsgIsNoDirectory_ = false;
};

}  // namespace loopbak
