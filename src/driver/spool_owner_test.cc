/*
 * Checks the rule that picks a root run's identity by calling `chooseRunIdentity` with made-up
 * ownership values, so neither root rights nor real directories are needed. The first test runs a
 * table of spool layouts through the rule and compares kind, user, group and whether a reason is
 * given. The second looks at the wording of the two refusals.
 */
#include "driver/spool_owner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace loopbak {
namespace {

constexpr uid_t kBbs = 1000;
constexpr uid_t kOther = 1001;

// Who a root run acts as, for each way the spool may be owned: OUTMSG's
// owner whenever that is a user, root only over root's own spool, and
// nothing converted where root's rights would reach what others wrote.
TEST(SpoolOwner, ARootRunActsAsOutmsgsOwnerOrConvertsNothing) {
  using Kind = RunIdentityChoice::Kind;
  const DirectoryOwnership rootOnly{0, 0, false};
  const DirectoryOwnership rootShared{0, 50, true};
  const DirectoryOwnership bbs{kBbs, 50, false};
  // Differs from `bbs` in the write flag alone: a nonzero owner is settled before that flag is
  // read, so both give kBecome.
  const DirectoryOwnership bbsShared{kBbs, 50, true};
  // Owner and group both differ from those of `bbs`, so an identity taken from INMSG or parcel
  // instead of OUTMSG would fail the checks.
  const DirectoryOwnership other{kOther, 51, false};
  struct Case {
    const char* what;
    bool root;
    DirectoryOwnership outmsg;
    std::optional<DirectoryOwnership> inmsg, parcel;
    Kind kind;
    uid_t user;
  };
  const std::vector<Case> cases = {
      {"a run as a user is left as it is", false, bbs, other, other, Kind::kAsItIs, 0},
      {"root's own spool stays root's", true, rootOnly, rootOnly, rootOnly, Kind::kAsItIs, 0},
      {"root's spool without a parcel directory", true, rootOnly, rootOnly, std::nullopt,
       Kind::kAsItIs, 0},
      {"the BBS user's spool", true, bbs, bbs, bbs, Kind::kBecome, kBbs},
      {"OUTMSG the owner lets its group write", true, bbsShared, bbs, bbs, Kind::kBecome, kBbs},
      {"INMSG another user's: it writes there as OUTMSG's owner may", true, bbs, other, other,
       Kind::kBecome, kBbs},
      {"INMSG root's: it writes there as OUTMSG's owner may", true, bbs, rootOnly, rootOnly,
       Kind::kBecome, kBbs},
      {"OUTMSG root's that others may write", true, rootShared, rootOnly, rootOnly, Kind::kRefuse,
       0},
      {"OUTMSG root's, INMSG a user's", true, rootOnly, bbs, bbs, Kind::kRefuse, 0},
      {"OUTMSG root's, INMSG others may write", true, rootOnly, rootShared, rootOnly, Kind::kRefuse,
       0},
      {"OUTMSG and INMSG root's, parcel a user's", true, rootOnly, rootOnly, bbs, Kind::kRefuse, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunIdentityChoice choice =
        chooseRunIdentity(c.root, c.outmsg, c.inmsg, c.parcel, "/s/outmsg/", "/s/inmsg/");
    EXPECT_EQ(choice.kind, c.kind);
    EXPECT_EQ(choice.user, c.user);
    // The group matters only for kBecome; the other kinds leave it 0 even where OUTMSG's group is
    // 50, as with `rootShared`.
    if (c.kind == Kind::kBecome) {
      EXPECT_EQ(choice.group, c.outmsg.group);
    }
    // A reason goes with a refusal and with no other kind, since the caller reports it as the
    // refusal.
    EXPECT_EQ(choice.reason.empty(), c.kind != Kind::kRefuse) << choice.reason;
  }
}

TEST(SpoolOwner, ARefusalNamesTheDirectoryAndSaysNothingWasConverted) {
  // With INMSG and parcel absent, OUTMSG's write flag alone causes this refusal.
  RunIdentityChoice shared =
      chooseRunIdentity(true, {0, 50, true}, std::nullopt, std::nullopt, "/s/outmsg/", "/s/inmsg/");
  EXPECT_EQ(shared.reason,
            "OUTMSG /s/outmsg/ is root's, but others may write it: no one user's rights are "
            "those of its writers; give it to the BBS's user (chown) or run as that user "
            "(nothing converted)");
  // The write flag is left at its default, false, so owner 1000 alone makes INMSG not root's; the
  // absent parcel counts as no obstacle.
  RunIdentityChoice inmsg = chooseRunIdentity(true, {0, 0, false}, DirectoryOwnership{kBbs, 50},
                                              std::nullopt, "/s/outmsg/", "/s/inmsg/");
  EXPECT_NE(inmsg.reason.find("INMSG /s/inmsg/ "), std::string::npos) << inmsg.reason;
  EXPECT_NE(inmsg.reason.find("(nothing converted)"), std::string::npos) << inmsg.reason;
}

}  // namespace
}  // namespace loopbak
