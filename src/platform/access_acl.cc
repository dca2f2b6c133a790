#include "platform/access_acl.h"

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/sys.h"

namespace loopbak {
namespace {

// The attribute's layout (linux/posix_acl_xattr.h): a little-endian version,
// then entries of a 16-bit tag, 16-bit permissions and a 32-bit id.
constexpr uint32_t kVersion = 2;
constexpr size_t kHeaderSize = 4;
constexpr size_t kEntrySize = 8;
constexpr uint16_t kUserObj = 0x01;
constexpr uint16_t kUser = 0x02;
constexpr uint16_t kGroupObj = 0x04;
constexpr uint16_t kGroup = 0x08;
constexpr uint16_t kMask = 0x10;
constexpr uint16_t kOther = 0x20;
constexpr mode_t kWrite = 02;

// An ACL that is there but cannot be read grants the owner alone, and may
// let anyone write.
constexpr AccessAcl kUnknown{07, 0, 0, true};

uint32_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = width; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<AccessAcl> parseAccessAcl(std::string_view bytes) {
  if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0 ||
      littleEndian(bytes, 0, 4) != kVersion) {
    return std::nullopt;
  }
  AccessAcl acl;
  mode_t mask = 07;
  mode_t namedWrite = 0;
  mode_t groupObj = 0;
  bool owner = false, group = false, other = false;
  for (size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
    const uint32_t tag = littleEndian(bytes, at, 2);
    const mode_t perm = static_cast<mode_t>(littleEndian(bytes, at + 2, 2) & 07);
    switch (tag) {
      case kUserObj:
        acl.owner = perm;
        owner = true;
        break;
      case kGroupObj:
        groupObj = perm;
        group = true;
        break;
      case kOther:
        acl.other = perm;
        other = true;
        break;
      case kMask:
        mask = perm;
        break;
      case kUser:
      case kGroup:
        namedWrite |= perm & kWrite;
        break;
      default:
        return std::nullopt;
    }
  }
  if (!owner || !group || !other) return std::nullopt;
  acl.owningGroup = groupObj & mask;
  acl.namedMayWrite = (namedWrite & mask) != 0;
  return acl;
}

std::optional<AccessAcl> accessAclOf(int fd) {
  // A few entries fit; a long ACL is asked for its size first.
  std::string bytes(kHeaderSize + 16 * kEntrySize, '\0');
  for (;;) {
    ssize_t got = sys::fgetxattr(fd, "system.posix_acl_access", bytes.data(), bytes.size());
    if (got >= 0) {
      bytes.resize(static_cast<size_t>(got));
      break;
    }
    // None, or a file system without ACLs: the mode bits say it all.
    if (errno == ENODATA || errno == EOPNOTSUPP) return std::nullopt;
    if (errno != ERANGE) return kUnknown;
    got = sys::fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    if (got < 0) return kUnknown;
    bytes.assign(static_cast<size_t>(got) + kEntrySize, '\0');
  }
  std::optional<AccessAcl> acl = parseAccessAcl(bytes);
  return acl ? acl : kUnknown;
}

mode_t modeWithin(mode_t mode, const std::optional<AccessAcl>& acl) {
  mode &= 0777;
  if (!acl) return mode;
  return mode & (acl->owner << 6 | acl->owningGroup << 3 | acl->other);
}

bool othersMayWrite(const struct stat& info, const std::optional<AccessAcl>& acl) {
  if (!acl) return (info.st_mode & 022) != 0;
  return ((acl->owningGroup | acl->other) & kWrite) != 0 || acl->namedMayWrite;
}

}  // namespace loopbak
