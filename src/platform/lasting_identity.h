// What tells a file from every other across a reboot. Device numbers are
// handed out at each boot (disks found in another order, device-mapper and
// loop devices, btrfs's anonymous devices), so a device and inode written
// down before a power cut may name another file, or none, after it. The
// file's birth time, which the kernel sets when it makes the file and no
// call can change, names it on the file system that gives one (ext4, XFS,
// btrfs); else the file system's id (statfs f_fsid: ext4 and btrfs take it
// from the file system's UUID) tells its file system, where it has one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace loopbak {

struct LastingIdentity {
  uint64_t fileSystem = 0;  // f_fsid; 0 where the file system gives none
  bool born = false;        // whether the file system gives a birth time
  timespec birth{};

  // What this, written down earlier, says of the file that has `now`.
  enum class Verdict {
    kSame,     // the same birth time, or (without) the same file system's id
    kOther,    // another birth time: another file
    kUnknown,  // neither tells (ids differ where one may follow the device)
  };
  Verdict against(const LastingIdentity& now) const;
};

// Of the file open on `fd`; what cannot be asked stays unknown.
LastingIdentity lastingIdentityOf(int fd);

}  // namespace loopbak
