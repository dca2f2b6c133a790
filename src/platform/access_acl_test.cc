#include "platform/access_acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/descriptor.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

struct Entry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id = 0xFFFFFFFF;
};

// The attribute's bytes as the kernel lays them out.
std::string attribute(const std::vector<Entry>& entries, uint32_t version = 2) {
  std::string bytes;
  auto put = [&bytes](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  };
  put(version, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;

TEST(AccessAcl, GrantsOfEachEntryThroughTheMask) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    mode_t owner, group, other;
    bool namedMayWrite;
  };
  const std::vector<Case> cases = {
      {"the three base entries", {{kUserObj, 6}, {kGroupObj, 4}, {kOther, 0}}, 6, 4, 0, false},
      {"the mask limits the owning group",
       {{kUserObj, 7}, {kGroupObj, 7}, {kMask, 5}, {kOther, 1}},
       7,
       5,
       1,
       false},
      {"a named user may write",
       {{kUserObj, 6}, {kUser, 6, 1000}, {kGroupObj, 0}, {kMask, 6}, {kOther, 0}},
       6,
       0,
       0,
       true},
      {"a named group's write bit outside the mask grants nothing",
       {{kUserObj, 6}, {kGroupObj, 4}, {kGroup, 6, 50}, {kMask, 4}, {kOther, 4}},
       6,
       4,
       4,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<AccessAcl> acl = parseAccessAcl(attribute(c.entries));
    ASSERT_TRUE(acl.has_value());
    EXPECT_EQ(acl->owner, c.owner);
    EXPECT_EQ(acl->owningGroup, c.group);
    EXPECT_EQ(acl->other, c.other);
    EXPECT_EQ(acl->namedMayWrite, c.namedMayWrite);
  }
}

TEST(AccessAcl, BytesNoKernelWritesAreNoAcl) {
  const std::vector<Entry> good = {{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}};
  std::string torn = attribute(good);
  torn.pop_back();
  EXPECT_FALSE(parseAccessAcl(attribute(good, 1)));
  EXPECT_FALSE(parseAccessAcl(torn));
  EXPECT_FALSE(parseAccessAcl(attribute({{kUserObj, 6}, {kOther, 4}})));
  EXPECT_FALSE(parseAccessAcl(attribute({{kUserObj, 6}, {kGroupObj, 4}, {kOther, 4}, {0x40, 7}})));
  EXPECT_FALSE(parseAccessAcl(""));
  EXPECT_TRUE(parseAccessAcl(attribute(good)));
}

TEST(AccessAcl, ModeIsNoWiderThanTheAclAndLosesSpecialBits) {
  const AccessAcl denyGroup{06, 0, 04, false};
  EXPECT_EQ(modeWithin(0640, denyGroup), 0600u);
  EXPECT_EQ(modeWithin(04755, std::nullopt), 0755u);
  EXPECT_EQ(modeWithin(06775, AccessAcl{07, 05, 05, false}), 0755u);
  EXPECT_EQ(modeWithin(0600, AccessAcl{07, 07, 07, false}), 0600u);
}

TEST(AccessAcl, OthersMayWriteByBitsOrByNamedEntries) {
  struct stat info {};
  info.st_mode = S_IFDIR | 0755;
  EXPECT_FALSE(othersMayWrite(info, std::nullopt));
  info.st_mode = S_IFDIR | 0775;
  EXPECT_TRUE(othersMayWrite(info, std::nullopt));
  info.st_mode = S_IFDIR | 01777;
  EXPECT_TRUE(othersMayWrite(info, std::nullopt));
  // With an ACL the group bits are the mask: the entries decide.
  info.st_mode = S_IFDIR | 0775;
  EXPECT_FALSE(othersMayWrite(info, AccessAcl{07, 05, 05, false}));
  info.st_mode = S_IFDIR | 0755;
  EXPECT_TRUE(othersMayWrite(info, AccessAcl{07, 05, 05, true}));
}

// What setfacl writes is read back as it says.
TEST(AccessAcl, ReadsTheAclOfAFile) {
  testing::ScopedTempDir dir;
  const std::string path = dir / "f";
  testing::writeFile(path, "x");
  chmod(path.c_str(), 0640);
  {
    Descriptor fd(::open(path.c_str(), O_RDONLY));
    EXPECT_FALSE(accessAclOf(fd.get()).has_value());
  }
  const std::string command = "setfacl -m g::-,u:65534:rw,o::r '" + path + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command << " (the acl package)";
  Descriptor fd(::open(path.c_str(), O_RDONLY));
  std::optional<AccessAcl> acl = accessAclOf(fd.get());
  ASSERT_TRUE(acl.has_value());
  EXPECT_EQ(acl->owner, 06u);
  EXPECT_EQ(acl->owningGroup, 0u);
  EXPECT_EQ(acl->other, 04u);
  EXPECT_TRUE(acl->namedMayWrite);
  struct stat info {};
  ASSERT_EQ(fstat(fd.get(), &info), 0);
  EXPECT_EQ(info.st_mode & 0070, 0060u) << "the group bits show the mask";
  EXPECT_EQ(modeWithin(info.st_mode, acl), 0604u);
}

}  // namespace
}  // namespace loopbak
