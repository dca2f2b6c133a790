#include "platform/lasting_identity.h"

#include <fcntl.h>
#include <sys/vfs.h>

#include <cstring>

#include "platform/sys.h"

namespace loopbak {

LastingIdentity::Verdict LastingIdentity::against(const LastingIdentity& now) const {
  // A birth time names the file itself, wherever its disk is numbered.
  if (born && now.born) {
    return birth.tv_sec == now.birth.tv_sec && birth.tv_nsec == now.birth.tv_nsec ? Verdict::kSame
                                                                                  : Verdict::kOther;
  }
  // Some file systems (XFS) make their id of the device number: one that
  // differs may be the same file system numbered anew.
  if (fileSystem != 0 && fileSystem == now.fileSystem) return Verdict::kSame;
  return Verdict::kUnknown;
}

namespace {

// The id of the file system that holds the file open on `fd`; 0 where none
// can be asked.
uint64_t fileSystemIdOf(int fd) {
  struct statfs fileSystem {};
  if (sys::fstatfs(fd, &fileSystem) != 0) return 0;
  int halves[2];
  static_assert(sizeof halves == sizeof fileSystem.f_fsid);
  std::memcpy(halves, &fileSystem.f_fsid, sizeof halves);
  return static_cast<uint32_t>(halves[0]) | static_cast<uint64_t>(static_cast<uint32_t>(halves[1]))
                                                << 32;
}

}  // namespace

LastingIdentity lastingIdentityOf(int fd) {
  LastingIdentity identity;
  struct ::statx status {};
  if (sys::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &status) != 0) {
    identity.fileSystem = fileSystemIdOf(fd);
    return identity;
  }
  if ((status.stx_mask & STATX_BTIME) != 0) {
    identity.born = true;
    identity.birth = {static_cast<time_t>(status.stx_btime.tv_sec),
                      static_cast<long>(status.stx_btime.tv_nsec)};
  }
  // A device keeps its file system while the run holds files on it, so the
  // id is asked once per device, not once per file.
  struct Known {
    bool asked = false;
    uint32_t major = 0, minor = 0;
    uint64_t id = 0;
  };
  thread_local Known known;
  if (!known.asked || known.major != status.stx_dev_major || known.minor != status.stx_dev_minor) {
    const uint64_t id = fileSystemIdOf(fd);
    known = {id != 0, status.stx_dev_major, status.stx_dev_minor, id};
    identity.fileSystem = id;
    return identity;
  }
  identity.fileSystem = known.id;
  return identity;
}

}  // namespace loopbak
