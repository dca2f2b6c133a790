#include "platform/process_identity.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace loopbak {
namespace {

// capset(2) without libcap: two 32-bit words of each set.
int setCapabilities(uint32_t effective, uint32_t permitted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = effective;
  data[0].permitted = permitted;
  return static_cast<int>(::syscall(SYS_capset, &header, data));
}

}  // namespace

UserIdentity identityOf(uid_t user, gid_t group) {
  UserIdentity identity{user, group, {}, {}};
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return identity;
  identity.group = entry.pw_gid;
  identity.name = entry.pw_name;
  int count = 32;
  for (;;) {
    identity.groups.resize(static_cast<size_t>(count));
    int wanted = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, identity.groups.data(), &wanted) >= 0) {
      identity.groups.resize(static_cast<size_t>(wanted));
      break;
    }
    // Too small: `wanted` says how many there are.
    count = wanted > count ? wanted : count * 2;
  }
  return identity;
}

Status becomeForGood(const UserIdentity& identity) {
  constexpr uint32_t kLease = 1u << CAP_LEASE;
  // The capabilities must outlast the change of user long enough for the
  // one to keep to be kept.
  if (::prctl(PR_SET_KEEPCAPS, 1L, 0L, 0L, 0L) != 0 ||
      ::setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
      ::setresgid(identity.group, identity.group, identity.group) != 0 ||
      ::setresuid(identity.user, identity.user, identity.user) != 0 ||
      setCapabilities(kLease, kLease) != 0 || ::prctl(PR_SET_KEEPCAPS, 0L, 0L, 0L, 0L) != 0) {
    return Status::fromErrno(Step::kSetMode);
  }
  // Nothing may lead back: a way to root that still worked would undo it all.
  if (identity.user != 0 && (::setresuid(0, 0, 0) == 0 || ::setgroups(0, nullptr) == 0)) {
    return Status::failed(Step::kSetMode, EPERM);
  }
  return {};
}

}  // namespace loopbak
