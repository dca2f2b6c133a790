// Access ACLs written by the tests themselves, in the kernel's attribute
// format, so that no test needs the acl tools; the kernel refuses bytes it
// would not have written, and shows the mask and the owner's and others'
// entries in the file's mode, which the tests check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace loopbak::testing {

// The entry tags of linux/posix_acl_xattr.h.
inline constexpr uint16_t kAclUserObj = 0x01, kAclUser = 0x02, kAclGroupObj = 0x04,
                          kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;

struct AclEntry {
  uint16_t tag;
  uint16_t perm;  // rwx as 4, 2, 1
  uint32_t id = 0xFFFFFFFF;
};

// The attribute's bytes for `entries`, in the order given (the kernel wants
// them sorted by tag, then id).
std::string aclAttribute(const std::vector<AclEntry>& entries, uint32_t version = 2);

// Gives the file at `path` this access ACL; 0, or the errno of the refusal.
int setAccessAcl(const std::string& path, const std::vector<AclEntry>& entries);

}  // namespace loopbak::testing
