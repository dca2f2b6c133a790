// OUTMSG, INMSG and INMSG's parcel directory as a run finds them once its
// checks have passed: resolved on the host once, identified and held open for
// the whole run, with the run's work directories in them. The locks, the
// recovery, the conversion and the delivery all take them from here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/work_directory.h"
#include "platform/descriptor.h"
#include "platform/file_identity.h"
#include "platform/status.h"

namespace loopbak {

// One directory of the spool.
struct SpoolDirectory {
  // As the run names it, ending with a separator (a DOS-form text stays in
  // DOS form): for the screen and the diagnostics.
  std::string path;
  // A file in it as the run names it.
  std::string pathOf(std::string_view name) const { return path + std::string(name); }
  // On the host, ending with "/"; empty when the path names no host place
  // (a drive that is not mapped).
  std::string host;
  // What stands there, when anything does; a directory only when `isDirectory`.
  std::optional<FileIdentity> identity;
  bool isDirectory = false;
  // Held open for the run when it is a directory that can be opened (parcel
  // only through INMSG's descriptor, never through a link): every file the
  // run makes, renames or removes here, and every flush of it, reaches this
  // directory and no other through it. Only the scan of OUTMSG and the
  // match of a DOS-form name read by `host`.
  Descriptor fd;
  // How its open went: ok() when it was opened or is no directory to open.
  Status opened;
  // The run's work directory in it (convert/work_directory.h), once
  // openWorkDirectories has looked: OUTMSG's and INMSG's always, parcel's
  // only where parcel lies on another file system than INMSG.
  std::optional<WorkDirectory> work;
};

class Spool {
 public:
  // Resolves the two directory texts in their final forms (ending with a
  // separator) and opens OUTMSG, INMSG and, through INMSG, parcel. Makes
  // nothing.
  static Spool resolve(const std::string& outmsg, const std::string& inmsg);
  // resolve, then openWorkDirectories: the spool as a run works on it.
  static Spool forRun(const std::string& outmsg, const std::string& inmsg);

  // Makes (where none is) and opens the work directories of OUTMSG, INMSG
  // and, on a file system of its own, parcel; those already looked at stay.
  // False when one of them was refused: see each directory's `work`.
  bool openWorkDirectories();
  // Where INMSG's files and the records of pending deletions are staged;
  // -1 without a work directory.
  int inmsgWork() const;
  // Where parcel files are staged: parcel's own work directory, or INMSG's
  // where parcel shares its file system; -1 without one.
  int parcelWork() const;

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
