/*
 * Checks how access ACLs are decoded and combined with mode bits. Most tests need no ACL on disk:
 * they feed built attribute bytes to `parseAccessAcl`, or hand-made grants to `modeWithin` and
 * `othersMayWrite`. The last one sets an ACL on a temporary file and reads it back with
 * `accessAclOf`, so it needs a file system that keeps ACLs.
 */
#include "platform/access_acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "support/access_acl_bytes.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using testing::aclAttribute;
using testing::AclEntry;
using testing::kAclGroup;
using testing::kAclGroupObj;
using testing::kAclMask;
using testing::kAclOther;
using testing::kAclUser;
using testing::kAclUserObj;

TEST(AccessAcl, GrantsOfEachEntryThroughTheMask) {
  // `group` is the expected value after masking: an entry of 7 under mask 5 gives 7 & 5 = 5. Named
  // write goes through the mask too, so write bit 2 under mask 4 gives 0.
  struct Case {
    const char* what;
    std::vector<AclEntry> entries;
    mode_t owner, group, other;
    bool namedMayWrite;
  };
  const std::vector<Case> cases = {
      {"the three base entries",
       {{kAclUserObj, 6}, {kAclGroupObj, 4}, {kAclOther, 0}},
       6,
       4,
       0,
       false},
      {"the mask limits the owning group",
       {{kAclUserObj, 7}, {kAclGroupObj, 7}, {kAclMask, 5}, {kAclOther, 1}},
       7,
       5,
       1,
       false},
      {"a named user may write",
       {{kAclUserObj, 6}, {kAclUser, 6, 1000}, {kAclGroupObj, 0}, {kAclMask, 6}, {kAclOther, 0}},
       6,
       0,
       0,
       true},
      {"a named group's write bit outside the mask grants nothing",
       {{kAclUserObj, 6}, {kAclGroupObj, 4}, {kAclGroup, 6, 50}, {kAclMask, 4}, {kAclOther, 4}},
       6,
       4,
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AccessAcl> acl = parseAccessAcl(aclAttribute(c.entries));
    ASSERT_TRUE(acl.has_value());
    EXPECT_EQ(acl->owner, c.owner);
    EXPECT_EQ(acl->owningGroup, c.group);
    EXPECT_EQ(acl->other, c.other);
    EXPECT_EQ(acl->namedMayWrite, c.namedMayWrite);
  }
}

TEST(AccessAcl, BytesNoKernelWritesAreNoAcl) {
  const std::vector<AclEntry> good = {{kAclUserObj, 6}, {kAclGroupObj, 4}, {kAclOther, 4}};
  // Three entries take 4 + 3 * 8 = 28 bytes; with one byte gone, the 23 after the header are no
  // multiple of 8.
  std::string torn = aclAttribute(good);
  torn.pop_back();
  EXPECT_FALSE(parseAccessAcl(aclAttribute(good, 1)));
  EXPECT_FALSE(parseAccessAcl(torn));
  EXPECT_FALSE(parseAccessAcl(aclAttribute({{kAclUserObj, 6}, {kAclOther, 4}})));
  // The three required entries are present, so the unknown tag 0x40 alone causes the refusal.
  EXPECT_FALSE(parseAccessAcl(
      aclAttribute({{kAclUserObj, 6}, {kAclGroupObj, 4}, {kAclOther, 4}, {0x40, 7}})));
  EXPECT_FALSE(parseAccessAcl(""));
  // The unchanged entries parse, which shows that the refusals above come from what was altered.
  EXPECT_TRUE(parseAccessAcl(aclAttribute(good)));
}

TEST(AccessAcl, ModeIsNoWiderThanTheAclAndLosesSpecialBits) {
  const AccessAcl denyGroup{06, 0, 04, false};
  // The ACL allows 0604, and 0640 & 0604 leaves 0600: the group loses its read bit, and others
  // gain nothing from the ACL's 04.
  EXPECT_EQ(modeWithin(0640, denyGroup), 0600u);
  EXPECT_EQ(modeWithin(04755, std::nullopt), 0755u);
  EXPECT_EQ(modeWithin(06775, AccessAcl{07, 05, 05, false}), 0755u);
  // A wider ACL adds no bits, because the mode is only ever masked.
  EXPECT_EQ(modeWithin(0600, AccessAcl{07, 07, 07, false}), 0600u);
}

TEST(AccessAcl, OthersMayWriteByBitsOrByNamedEntries) {
  struct stat info {};
  info.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(othersMayWrite(info, std::nullopt));
  info.st_mode = S_IFDIR | 0775;
  EXPECT_TRUE(othersMayWrite(info, std::nullopt));
  // The sticky bit does not change the answer; the write bits in 022 decide.
  info.st_mode = S_IFDIR | 01777;
  EXPECT_TRUE(othersMayWrite(info, std::nullopt));
  // With an ACL the group bits are the mask: the entries decide.
  info.st_mode = S_IFDIR | 0775;
  EXPECT_FALSE(othersMayWrite(info, AccessAcl{07, 05, 05, false}));
  info.st_mode = S_IFDIR | 0755;
  // No write bit is set in the mode or in the three entries, so the named grant alone makes this
  // true.
  EXPECT_TRUE(othersMayWrite(info, AccessAcl{07, 05, 05, true}));
}

// What the kernel keeps is read back as it was set: the mode's group bits
// show the mask, the owning group's own entry is what counts.
TEST(AccessAcl, ReadsTheAclOfAFile) {
  testing::ScopedTempDir dir;
  const std::string path = dir / "f";
  testing::writeFile(path, "x");
  chmod(path.c_str(), 0640);
  {
    // Before an ACL is set there is no attribute to read, and the mode bits stand alone.
    Descriptor fd(::open(path.c_str(), O_RDONLY));
    EXPECT_FALSE(accessAclOf(fd.get()).has_value());
  }
  ASSERT_EQ(testing::setAccessAcl(path, {{kAclUserObj, 6},
                                         {kAclUser, 6, 65534},
                                         {kAclGroupObj, 0},
                                         {kAclMask, 6},
                                         {kAclOther, 4}}),
            0);
  Descriptor fd(::open(path.c_str(), O_RDONLY));
  struct stat info {};
  ASSERT_EQ(fstat(fd.get(), &info), 0);
  // 0664 is owner 6, mask 6 and other 4; the owning group's own 0 does not show here.
  EXPECT_EQ(info.st_mode & 0777, 0664u) << "the kernel shows owner, mask and other";
  std::optional<AccessAcl> acl = accessAclOf(fd.get());
  ASSERT_TRUE(acl.has_value());
  EXPECT_EQ(acl->owner, 06u);
  EXPECT_EQ(acl->owningGroup, 0u);
  EXPECT_EQ(acl->other, 04u);
  // The named user's write bit survives the mask: 6 & 6 keeps 2.
  EXPECT_TRUE(acl->namedMayWrite);
  // 0664 & 0604 drops the group bits that came from the mask, so a file made with this mode gives
  // the owning group nothing, as the ACL did.
  EXPECT_EQ(modeWithin(info.st_mode, acl), 0604u);
}

}  // namespace
}  // namespace loopbak
