// Whose rights a run uses. A run as root over a spool that another user
// owns or may write acts as OUTMSG's owner from right after the directory
// checks, before anything touches a message, an attached file, INMSG or
// parcel: the messages are that user's (or its delegates', whom it let write
// OUTMSG), so what they name is reached with no more than that user's rights.
// A root run over a root spool that nobody else may write stays root. Where
// root owns OUTMSG but others may write it, or OUTMSG is root's alone but
// INMSG or parcel lies in other hands, no one user's rights are those of
// every writer and reader, and the run converts nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "convert/spool.h"

namespace loopbak {

// What a root run finds of one directory of the spool.
struct DirectoryOwnership {
  uid_t owner = 0;
  gid_t group = 0;
  bool othersMayWrite = false;  // a group or other write bit, or an ACL grant
};

// The choice of `chooseRunIdentity`.
struct RunIdentityChoice {
  enum Kind {
    kAsItIs,  // not root, or root over a spool of root's alone
    kBecome,  // OUTMSG's owner: `user`, and `group` should it have no passwd entry
    kRefuse,  // nothing converted; `reason` says why and what to do
  } kind = kAsItIs;
  uid_t user = 0;
  gid_t group = 0;
  std::string reason;
};

// The rule, from what the run found (`inmsg` and `parcel` absent where
// nothing stands there). `outmsgPath` and `inmsgPath` name them in reasons.
RunIdentityChoice chooseRunIdentity(bool root, const DirectoryOwnership& outmsg,
                                    const std::optional<DirectoryOwnership>& inmsg,
                                    const std::optional<DirectoryOwnership>& parcel,
                                    const std::string& outmsgPath, const std::string& inmsgPath);

// Resolves the spool (Spool::resolve) with the rights the rule gives: a root
// run looks at the directories, takes OUTMSG's owner's identity for good
// where the rule says so, and then resolves them again as that user, and
// makes sure they are still the directories it looked at. When the run must
// convert nothing, gives an empty spool and says why in `refusal`.
Spool resolveAsSpoolOwner(const std::string& outmsg, const std::string& inmsg,
                          std::string* refusal);

}  // namespace loopbak
