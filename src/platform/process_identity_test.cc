/*
 * Checks how a numeric user id is turned into an identity and how a process then becomes that
 * user. The first test compares identityOf with the passwd database. The second needs root and
 * does its work in a forked child for each user, because the change cannot be undone in the
 * process that makes it. The child reports what it observes as text through a pipe, and the parent
 * compares that with one expected string.
 */
#include "platform/process_identity.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

constexpr uid_t kNobody = 65534;

// A user id that names no passwd entry.
uid_t userWithoutEntry() {
  // The start is arbitrary: if 42420 has an entry and 42421 has none, the loop gives 42421.
  uid_t user = 42420;
  while (::getpwuid(user) != nullptr) ++user;
  return user;
}

// Runs `body` in a child process, which cannot go back to root, and gives
// what it wrote.
std::string inChild(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeEnds[0]);
    const std::string said = body();
    ssize_t ignored = ::write(pipeEnds[1], said.data(), said.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipeEnds[1]);
  std::string said;
  char block[512];
  // Ends when read gives 0, which needs every write end closed; that is why the parent closes its
  // own copy first. Reading before waitpid also keeps a child with much to say from blocking on a
  // full pipe.
  for (ssize_t got; (got = ::read(pipeEnds[0], block, sizeof block)) > 0;) said.append(block, got);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return said;
}

// The line of /proc/self/status that begins with `field`.
std::string statusLine(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return line;
  }
  return field + " missing";
}

TEST(ProcessIdentity, AUserHasTheGroupsOfItsEntryOrNoneWithoutOne) {
  const struct passwd* nobody = ::getpwuid(kNobody);
  ASSERT_NE(nobody, nullptr) << "no passwd entry for 65534";
  // The 7 is only a fallback group: where an entry exists, its pw_gid must win.
  UserIdentity withEntry = identityOf(kNobody, 7);
  EXPECT_EQ(withEntry.group, nobody->pw_gid);
  EXPECT_EQ(withEntry.name, nobody->pw_name);
  EXPECT_NE(std::find(withEntry.groups.begin(), withEntry.groups.end(), nobody->pw_gid),
            withEntry.groups.end());

  // Comes after the last use of `nobody`, since a further getpwuid may overwrite the record it
  // points to.
  const uid_t stranger = userWithoutEntry();
  UserIdentity without = identityOf(stranger, 4321);
  EXPECT_EQ(without.user, stranger);
  EXPECT_EQ(without.group, 4321u);
  EXPECT_TRUE(without.groups.empty());
  EXPECT_TRUE(without.name.empty());
}

// Taken for good: the user, its groups and CAP_LEASE alone, no way back, a
// root-only file shut, and still a lease on a file another user owns.
TEST(ProcessIdentity, BecomingAUserIsForGoodAndKeepsOnlyTheLease) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The directory is opened to 0755 so that the other user can reach both files; a refusal of
  // `secret` then comes from its own mode, 0600.
  testing::ScopedTempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string secret = dir / "secret", open = dir / "open";
  testing::writeFile(secret, "root only");
  ::chmod(secret.c_str(), 0600);
  testing::writeFile(open, "readable");
  ::chmod(open.c_str(), 0644);
  for (uid_t user : {kNobody, userWithoutEntry()}) {
    SCOPED_TRACE(user);
    const UserIdentity identity = identityOf(user, 4321);
    const std::string said = inChild([&] {
      // Opened as root: only the lease is asked for as the user.
      const int leased = ::open(open.c_str(), O_RDONLY);
      Status became = becomeForGood(identity);
      // This text cannot equal the expected report, so the comparison fails and shows the reason.
      if (!became) return "failed: " + became.errorText();
      std::string out;
      uid_t r, e, s;
      gid_t gr, ge, gs;
      ::getresuid(&r, &e, &s);
      ::getresgid(&gr, &ge, &gs);
      // The saved id counts too: a 0 left there would let setresuid go back to root.
      out += "user " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + "\n";
      out += "group " + std::to_string(gr) + " " + std::to_string(ge) + " " + std::to_string(gs) +
             "\n";
      out += "groups " + std::to_string(::getgroups(0, nullptr)) + "\n";
      out += statusLine("CapEff:") + "\n" + statusLine("CapPrm:") + "\n" + statusLine("CapInh:") +
             "\n";
      out += std::string("back to root: ") + (::setresuid(0, 0, 0) == 0 ? "yes" : "no") + "\n";
      const int shut = ::open(secret.c_str(), O_RDONLY);
      out +=
          std::string("root-only file: ") + (shut < 0 && errno == EACCES ? "shut" : "open") + "\n";
      // The file belongs to root, so the kernel grants this user a lease only through CAP_LEASE.
      out += std::string("lease: ") + (::fcntl(leased, F_SETLEASE, F_RDLCK) == 0 ? "yes" : "no");
      return out;
    });
    const std::string id = std::to_string(user), group = std::to_string(identity.group);
    // CAP_LEASE is capability 28, and 1 << 28 is 0x10000000, the single bit expected in the
    // effective and permitted sets.
    EXPECT_EQ(said, "user " + id + " " + id + " " + id + "\ngroup " + group + " " + group + " " +
                        group + "\ngroups " + std::to_string(identity.groups.size()) +
                        "\nCapEff:\t0000000010000000\nCapPrm:\t0000000010000000\n"
                        "CapInh:\t0000000000000000\nback to root: no\nroot-only file: shut\n"
                        "lease: yes");
  }
}

}  // namespace
}  // namespace loopbak
