// The user a process acts as, and taking another user's identity for good.
// A root run over a spool in a user's hands acts as that user, the way a
// mail system's local delivery does, so that nothing a message names is
// reached with more rights than its writer has.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/status.h"

namespace loopbak {

// A user as a login gives it: its user, its primary group and the groups it
// belongs to.
struct UserIdentity {
  uid_t user = 0;
  gid_t group = 0;
  std::vector<gid_t> groups;  // the supplementary groups, the primary one among them
  std::string name;           // empty for a user without a passwd entry
};

// The identity of `user` from its passwd entry and the group database; a
// user without an entry gets `group` alone and no supplementary groups.
UserIdentity identityOf(uid_t user, gid_t group);

// Takes `identity` for good (its groups, then its group, then its user, real,
// effective and saved alike), keeping of root's capabilities CAP_LEASE alone,
// so that the run may still lease messages that another user wrote. Then no
// way back to root is left; a failure at any step is given and the process
// must not go on touching files. Only root may call it, and only while the
// process has one thread: the capabilities are the calling thread's, which
// the threads started later inherit.
Status becomeForGood(const UserIdentity& identity);

}  // namespace loopbak
