/*
 * Builds the ACL attribute's value byte by byte, a four-byte version and then eight bytes per
 * entry, and sets it on a file.
 */
#include "support/access_acl_bytes.h"

#include <sys/xattr.h>

#include <cerrno>

namespace loopbak::testing {

std::string aclAttribute(const std::vector<AclEntry>& entries, uint32_t version) {
  std::string bytes;
  // Shifting puts the low byte first whatever the host's byte order: put(0x0102, 2) appends 02,
  // then 01.
  auto put = [&bytes](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  };
  put(version, 4);
  for (const AclEntry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

int setAccessAcl(const std::string& path, const std::vector<AclEntry>& entries) {
  const std::string bytes = aclAttribute(entries);
  if (::setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace loopbak::testing
