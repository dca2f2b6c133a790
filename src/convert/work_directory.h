// The run's own directory inside OUTMSG, INMSG or parcel: what a run keeps
// there is never taken for mail. A BBS in a DOS emulator sees every file of
// a spool directory, dot files included, under an 8.3 name; a search for
// files never returns a directory, so whatever lives one level down is out
// of its sight.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/descriptor.h"
#include "platform/status.h"

namespace loopbak {

// A dot name: the scan of OUTMSG passes dot names over, so no message, and
// no inbound or parcel file (both bear a message's name), can ever stand
// under it; Linux listings hide it. DOS lists it only as a directory
// (LOOPBA~1 <DIR>), which no file search returns.
inline constexpr std::string_view kWorkDirectoryName = ".loopbak";

// What the run found at kWorkDirectoryName when it could not use it.
enum class WorkDirectoryFault {
  kNone,
  kCannotMake,    // no directory could be made (a read-only spool, no rights)
  kCannotOpen,    // a directory stands there that the run cannot open
  kNoDirectory,   // a file, a FIFO, a device, a socket
  kLink,          // a symbolic link
  kOtherOwner,    // a directory that another user owns
  kOpenToOthers,  // a directory that its group or others may write
};

class WorkDirectory {
 public:
  // Makes the work directory (0700) inside the directory open on `spoolFd`
  // unless it is there, and opens it through `spoolFd`, never through a
  // link. It is taken only when it is a directory owned by this run's user
  // (run as root: root or the owner of the spool directory, to whom root
  // gives one it makes) that nobody else may write. Whatever else stands
  // there is left as it is: never followed, opened for writing, or given a
  // mode or an owner.
  static WorkDirectory open(int spoolFd);

  bool valid() const { return fd_.valid(); }
  // The directory, held open; -1 when it was refused.
  int fd() const { return fd_.get(); }
  // Success, or the step that failed and its errno (a refusal of what stands
  // there is an open that failed: ELOOP, ENOTDIR, EPERM, EACCES).
  const Status& status() const { return status_; }
  WorkDirectoryFault fault() const { return fault_; }
  // Whether this open made it: its entry in the spool directory is durable
  // only once that directory is flushed.
  bool made() const { return made_; }
  // Why it was refused, for the sysop: what stands there or what failed.
  std::string faultText() const;

 private:
  WorkDirectory() = default;
  static WorkDirectory refused(WorkDirectoryFault fault, Status status,
                               const struct stat* found = nullptr);

  Descriptor fd_;
  Status status_;
  WorkDirectoryFault fault_ = WorkDirectoryFault::kNone;
  bool made_ = false;
  // The owner and mode of a directory refused for them.
  unsigned foundOwner_ = 0;
  unsigned foundMode_ = 0;
};

}  // namespace loopbak
