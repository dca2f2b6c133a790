// A file's POSIX access ACL (the system.posix_acl_access attribute), read
// for what it grants the file's owner, its owning group and everyone else,
// and for whether anyone but the owner may write through it. Read from the
// attribute itself: the kernel's format is small and fixed, and libacl would
// be one more library for three entries' worth of rules.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace loopbak {

// What an access ACL grants, as permission bits of a mode (rwx in each of
// the three places).
struct AccessAcl {
  mode_t owner = 0;        // the owning user's entry
  mode_t owningGroup = 0;  // the owning group's entry, limited by the mask
  mode_t other = 0;        // everyone else's entry
  // Whether a named user or named group may write (through the mask).
  bool namedMayWrite = false;
};

// Reads an attribute's bytes; nullopt when they are no access ACL the
// kernel could have written (an unknown version, a torn entry, a missing
// owner, group or other entry).
std::optional<AccessAcl> parseAccessAcl(std::string_view bytes);

// The access ACL of the file open on `fd`; nullopt when it has none (or the
// file system keeps none), so that its mode bits alone say what it grants.
// One that is there but cannot be read grants the owner alone and counts as
// letting others write.
std::optional<AccessAcl> accessAclOf(int fd);

// `mode` with its permission bits no wider than `acl` grants: a file made
// without an ACL then gives its owner, its group and others at most what the
// source gave them. Setuid, setgid and sticky bits are dropped.
mode_t modeWithin(mode_t mode, const std::optional<AccessAcl>& acl);

// Whether anyone but the owner of the file with status `info` and access
// ACL `acl` may write it: a group or other write bit, or a write grant to a
// named user or group.
bool othersMayWrite(const struct stat& info, const std::optional<AccessAcl>& acl);

}  // namespace loopbak
