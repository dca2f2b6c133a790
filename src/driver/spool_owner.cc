#include "driver/spool_owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/access_acl.h"
#include "platform/descriptor.h"
#include "platform/process_identity.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

bool rootAlone(const std::optional<DirectoryOwnership>& directory) {
  return !directory || (directory->owner == 0 && !directory->othersMayWrite);
}

// What stands at a directory of the spool, as it was resolved; nothing when
// nothing does. The held descriptor is looked at where there is one.
std::optional<DirectoryOwnership> lookAt(const SpoolDirectory& directory) {
  if (!directory.identity) return std::nullopt;
  Descriptor opened;
  int fd = directory.fd.get();
  if (fd < 0 && directory.isDirectory) {
    opened = Descriptor(sys::open(directory.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fd = opened.get();
  }
  struct stat info {};
  std::optional<AccessAcl> acl;
  if (fd >= 0) {
    if (sys::fstat(fd, &info) != 0) return DirectoryOwnership{0, 0, true};
    acl = accessAclOf(fd);
  } else if (sys::stat(directory.host.c_str(), &info) != 0) {
    // Gone since it was resolved: whatever comes there is in no one's hands
    // that the run knows.
    return DirectoryOwnership{0, 0, true};
  }
  if (FileIdentity::of(info) != *directory.identity) return DirectoryOwnership{0, 0, true};
  return DirectoryOwnership{info.st_uid, info.st_gid, othersMayWrite(info, acl)};
}

// Whether the spool resolved by the run's new identity is the one it looked at.
std::string sameAsLookedAt(const Spool& before, const Spool& after) {
  for (auto [was, is] :
       {std::pair{&before.outmsg(), &after.outmsg()}, std::pair{&before.inmsg(), &after.inmsg()},
        std::pair{&before.parcel(), &after.parcel()}}) {
    if (was->identity == is->identity) continue;
    // A parcel directory its owner cannot reach is one the run does without.
    if (!is->identity && is == &after.parcel()) continue;
    if (!is->identity) return is->path + ": OUTMSG's owner cannot reach it";
    return is->path + ": another directory stands there since the run looked";
  }
  return {};
}

}  // namespace

RunIdentityChoice chooseRunIdentity(bool root, const DirectoryOwnership& outmsg,
                                    const std::optional<DirectoryOwnership>& inmsg,
                                    const std::optional<DirectoryOwnership>& parcel,
                                    const std::string& outmsgPath, const std::string& inmsgPath) {
  if (!root) return {};
  // The messages are the owner's, and its delegates': a root run does what
  // a run by that owner would do, and nothing more.
  if (outmsg.owner != 0) {
    return {RunIdentityChoice::kBecome, outmsg.owner, outmsg.group, {}};
  }
  if (outmsg.othersMayWrite) {
    return {RunIdentityChoice::kRefuse, 0, 0,
            "OUTMSG " + outmsgPath +
                " is root's, but others may write it: no one user's rights are those of its "
                "writers; give it to the BBS's user (chown) or run as that user (nothing "
                "converted)"};
  }
  if (!rootAlone(inmsg) || !rootAlone(parcel)) {
    return {RunIdentityChoice::kRefuse, 0, 0,
            "INMSG " + inmsgPath +
                " or its parcel directory is another user's, or others may write it, while "
                "OUTMSG is root's alone: a root run would write and delete there for them; "
                "give the spool to one user or run as its user (nothing converted)"};
  }
  return {};
}

Spool resolveAsSpoolOwner(const std::string& outmsg, const std::string& inmsg,
                          std::string* refusal) {
  refusal->clear();
  if (::geteuid() != 0) return Spool::resolve(outmsg, inmsg);
  Spool looked = Spool::resolve(outmsg, inmsg);
  std::optional<DirectoryOwnership> out = lookAt(looked.outmsg());
  // An OUTMSG that is no directory (a file passes the checks) holds no
  // message: the run ends as a run with nothing to convert does.
  if (!out) return looked;
  RunIdentityChoice choice =
      chooseRunIdentity(true, *out, lookAt(looked.inmsg()), lookAt(looked.parcel()), outmsg, inmsg);
  if (choice.kind == RunIdentityChoice::kRefuse) {
    *refusal = choice.reason;
    return Spool();
  }
  if (choice.kind == RunIdentityChoice::kAsItIs) {
    // Root's alone when looked at through the descriptors it keeps.
    return looked;
  }
  const UserIdentity identity = identityOf(choice.user, choice.group);
  if (Status became = becomeForGood(identity); !became.ok()) {
    // Half changed, the process may hold rights of both: it touches nothing.
    *refusal = "OUTMSG " + outmsg + ": cannot act as its owner (user " +
               std::to_string(choice.user) + "): " + became.errorText() + " (nothing converted)";
    return Spool();
  }
  Spool spool = Spool::resolve(outmsg, inmsg);
  if (std::string changed = sameAsLookedAt(looked, spool); !changed.empty()) {
    *refusal = changed + " (nothing converted)";
    return Spool();
  }
  return spool;
}

}  // namespace loopbak
