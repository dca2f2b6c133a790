// The built program reaching what a message names with no more rights than
// the message's writer: a root run over a BBS user's spool acts as that
// user, a parcel file is never the user's other name for a file, and a copy
// is no more readable than its source, ACL and all.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/access_acl_bytes.h"
#include "support/other_process_lock.h"
#include "support/run_program.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak::testing {
namespace {

// The BBS's user: an unprivileged writer.
constexpr uid_t kWriter = 65534;
constexpr gid_t kWriterGroup = 65534;

// A directory under `base` that every user may pass through, removed with
// what it holds. The writer must reach the spool whatever TMPDIR's parents
// let it reach, so these live right under /tmp and /dev/shm.
class OpenDir {
 public:
  explicit OpenDir(const std::string& base) : path_(base + "/loopbak-writer-XXXXXX") {
    if (!mkdtemp(path_.data())) throw std::runtime_error("mkdtemp in " + base);
    chmod(path_.c_str(), 0755);
  }
  ~OpenDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void makeDirectory(const std::string& path, mode_t mode, uid_t owner, gid_t group) {
  mkdir(path.c_str(), mode);
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), owner, group) != 0) throw std::runtime_error("chown " + path);
}

// A file of `owner` with `mode`.
void makeFile(const std::string& path, const std::string& bytes, mode_t mode, uid_t owner = 0,
              gid_t group = 0) {
  writeFile(path, bytes);
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), owner, group) != 0) throw std::runtime_error("chown " + path);
}

struct stat statOf(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info;
}

// OUTMSG, INMSG and parcel in `owner`'s hands, with `mode`.
struct OwnedSpool {
  OwnedSpool(uid_t owner, gid_t group, mode_t mode = 0755) {
    makeDirectory(dir / "spool", 0755, owner, group);
    makeDirectory(outmsg, mode, owner, group);
    makeDirectory(inmsg, mode, owner, group);
    makeDirectory(inmsg + "parcel", mode, owner, group);
  }
  // A message that the writer wrote, attaching `attached` when not empty.
  void message(const std::string& name, const std::string& attached, uid_t writer = kWriter,
               gid_t group = kWriterGroup) const {
    std::string bytes = "To: @X\r\n";
    if (!attached.empty()) bytes += "Attachment-name: " + attached + "\r\n";
    makeFile(outmsg + name, bytes + "\r\nbody\r\n", 0644, writer, group);
  }
  RunResult run() const { return runProgram({{outmsg, inmsg, "g"}, {}, "", 60}); }

  OpenDir dir{"/tmp"};
  std::string outmsg = dir / "spool/outmsg/";
  std::string inmsg = dir / "spool/inmsg/";
};

const char* const kRootNeeded = "a root run needs root";

// The writer names root's files as attachments, on INMSG's file system and
// on another one: a root-only key stays shut, its message gets the notice
// and stays for a later run; a file it may read but not delete is copied
// and stays where it is.
TEST(WriterRights, ARootRunTakesNoneOfAnotherUsersFiles) {
  if (geteuid() != 0) GTEST_SKIP() << kRootNeeded;
  OwnedSpool spool(kWriter, kWriterGroup);
  OpenDir other("/dev/shm");
  ASSERT_NE(statOf(other.path()).st_dev, statOf(spool.inmsg).st_dev)
      << "/dev/shm must be another file system";
  struct Case {
    std::string message, attached;
    bool readable;
  };
  std::vector<Case> cases;
  for (const OpenDir* base : {&spool.dir, &other}) {
    makeDirectory(*base / "root", 0755, 0, 0);
    makeFile(*base / "root/key", "private key", 0600);
    makeFile(*base / "root/passwd", "root:x:0:0", 0644);
    const std::string where = base == &other ? "O" : "S";
    cases.push_back({"KEY" + where, *base / "root/key", false});
    cases.push_back({"PASSWD" + where, *base / "root/passwd", true});
  }
  for (const Case& c : cases) spool.message(c.message, c.attached);

  RunResult result = spool.run();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(readFile(c.attached), c.readable ? "root:x:0:0" : "private key");
    EXPECT_EQ(statOf(c.attached).st_uid, 0u);
    // The inbound file is the writer's own: the run acted as the writer.
    EXPECT_EQ(statOf(spool.inmsg + c.message).st_uid, kWriter);
    if (c.readable) {
      EXPECT_EQ(readFile(spool.inmsg + "parcel/" + c.message), "root:x:0:0");
      EXPECT_EQ(statOf(spool.inmsg + "parcel/" + c.message).st_uid, kWriter);
      EXPECT_NE(statOf(spool.inmsg + "parcel/" + c.message).st_ino, statOf(c.attached).st_ino);
      EXPECT_FALSE(exists(spool.outmsg + c.message));
      EXPECT_NE(result.err.find(spool.outmsg + c.message + ": delete (attached file " + c.attached +
                                " left in place): Permission denied"),
                std::string::npos)
          << result.err;
    } else {
      EXPECT_FALSE(exists(spool.inmsg + "parcel/" + c.message));
      EXPECT_NE(readFile(spool.inmsg + c.message).find("this file could not"), std::string::npos);
      EXPECT_TRUE(exists(spool.outmsg + c.message));
      EXPECT_NE(result.err.find(spool.outmsg + c.message + ": attachment " + c.attached +
                                " not moved: Permission denied"),
                std::string::npos)
          << result.err;
    }
  }
}

// The writer turns parcel into a link to a root-only directory: acting as
// the writer, the run can put nothing there, nor replace root's file.
TEST(WriterRights, ARootRunWritesNothingThroughALinkedParcelIntoRootsDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << kRootNeeded;
  OwnedSpool spool(kWriter, kWriterGroup);
  makeDirectory(spool.dir / "root", 0700, 0, 0);
  makeFile(spool.dir / "root/M", "root's own", 0644);
  ASSERT_EQ(rmdir((spool.inmsg + "parcel").c_str()), 0);
  ASSERT_EQ(symlink((spool.dir / "root").c_str(), (spool.inmsg + "parcel").c_str()), 0);
  makeFile(spool.dir / "spool/report", "the writer's bytes", 0644, kWriter, kWriterGroup);
  spool.message("M", spool.dir / "spool/report");
  RunResult result = spool.run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(listDir(spool.dir / "root"), std::vector<std::string>{"M"});
  EXPECT_EQ(readFile(spool.dir / "root/M"), "root's own");
  EXPECT_EQ(statOf(spool.dir / "root/M").st_uid, 0u);
  EXPECT_EQ(readFile(spool.dir / "spool/report"), "the writer's bytes");
  EXPECT_TRUE(exists(spool.outmsg + "M")) << "its attachment is tried again";
}

// Acting as the writer, the run keeps CAP_LEASE: a message that another
// user wrote into the writer's OUTMSG and still holds open is left for the
// next run, which a run without a lease could not see.
TEST(WriterRights, ARootRunStillLeasesMessagesOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << kRootNeeded;
  OwnedSpool spool(kWriter, kWriterGroup, 0777);
  const uid_t stranger = kWriter - 1;
  spool.message("HALF", "", stranger, stranger);
  chmod((spool.outmsg + "HALF").c_str(), 0666);
  OtherProcessLock writer(spool.outmsg + "HALF", LockKind::kOpenForWriting);
  ASSERT_TRUE(writer.locked());
  RunResult result = spool.run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(exists(spool.outmsg + "HALF"));
  EXPECT_FALSE(exists(spool.inmsg + "HALF"));
  EXPECT_EQ(result.err, "loopbak: " + spool.outmsg + "HALF: open: another program is writing it\n");
}

// Over root's own spool that nobody else may write, the writer was root: the
// run stays root and moves what root may move.
TEST(WriterRights, ARootRunOverRootsOwnSpoolStaysRoot) {
  if (geteuid() != 0) GTEST_SKIP() << kRootNeeded;
  OwnedSpool spool(0, 0);
  makeDirectory(spool.dir / "root", 0700, 0, 0);
  makeFile(spool.dir / "root/key", "private key", 0600);
  spool.message("M", spool.dir / "root/key", 0, 0);
  RunResult result = spool.run();
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), "private key");
  EXPECT_FALSE(exists(spool.dir / "root/key"));
  EXPECT_FALSE(exists(spool.outmsg + "M"));
}

// Where no one user's rights are those of the spool's writers and readers,
// a root run converts nothing and says why.
TEST(WriterRights, ARootRunRefusesASpoolInSeveralHands) {
  if (geteuid() != 0) GTEST_SKIP() << kRootNeeded;
  struct Case {
    const char* what;
    mode_t outmsgMode;
    uid_t inmsgOwner;
    mode_t inmsgMode;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"OUTMSG root's that others may write", 01777, 0, 0755, "others may write it"},
      {"OUTMSG root's that its group may write", 0775, 0, 0755, "others may write it"},
      {"INMSG the writer's", 0755, kWriter, 0755, "or its parcel directory is another user's"},
      {"INMSG others may write", 0755, 0, 0777, "or its parcel directory is another user's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedSpool spool(0, 0);
    chmod(spool.outmsg.c_str(), c.outmsgMode);
    makeDirectory(spool.inmsg, c.inmsgMode, c.inmsgOwner, 0);
    makeFile(spool.dir / "root-file", "root's", 0644);
    spool.message("M", spool.dir / "root-file");
    RunResult result = spool.run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("(nothing converted)"), std::string::npos) << result.err;
    EXPECT_NE(result.out.find("0 file(s) processed"), std::string::npos) << result.out;
    EXPECT_TRUE(exists(spool.outmsg + "M"));
    EXPECT_TRUE(exists(spool.dir / "root-file"));
    EXPECT_EQ(listDir(spool.inmsg), std::vector<std::string>{"parcel"});
  }
}

// An attached file with a second name is copied: the user's later edits
// through that name never reach the delivered parcel file.
TEST(WriterRights, AFileWithASecondNameIsCopiedNotLinked) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  writeFile(dir / "files/REPORT", "the report");
  ASSERT_EQ(link((dir / "files/REPORT").c_str(), (dir / "files/OTHER").c_str()), 0);
  writeFile(spool.outmsg + "M", "Attachment-name: " + dir / "files/REPORT" + "\r\n");
  RunResult result = runProgram({{spool.outmsg, spool.inmsg, "g"}, {}, "", 60});
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(exists(dir / "files/REPORT"));
  EXPECT_NE(statOf(spool.inmsg + "parcel/M").st_ino, statOf(dir / "files/OTHER").st_ino);
  EXPECT_EQ(statOf(spool.inmsg + "parcel/M").st_nlink, 1u);
  writeFile(dir / "files/OTHER", "edited later");
  EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), "the report");
  ASSERT_EQ(truncate((spool.inmsg + "parcel/M").c_str(), 0), 0);
  EXPECT_EQ(readFile(dir / "files/OTHER"), "edited later");
}

// A message, and an attached file, whose ACL denies the owning group arrive
// unreadable by that group; named users' grants are not carried over.
TEST(WriterRights, ACopyIsNoMoreReadableThanItsSourcesAcl) {
  Spool spool;
  const ScopedTempDir& dir = spool.dir;
  writeFile(dir / "files/R", "report");
  chmod((dir / "files/R").c_str(), 0440);  // read-only: it stays, and is copied
  writeFile(spool.outmsg + "M", "Attachment-name: " + dir / "files/R" + "\r\n");
  chmod((spool.outmsg + "M").c_str(), 0660);
  for (auto [file, owner] : {std::pair{spool.outmsg + "M", 6}, std::pair{dir / "files/R", 4}}) {
    ASSERT_EQ(setAccessAcl(file, {{kAclUserObj, static_cast<uint16_t>(owner)},
                                  {kAclUser, 4, kWriter},
                                  {kAclGroupObj, 0},
                                  {kAclMask, 4},
                                  {kAclOther, 0}}),
              0);
    ASSERT_EQ(statOf(file).st_mode & 0777, static_cast<mode_t>(owner << 6 | 040))
        << "the mask shows as the group's bits";
  }
  RunResult result = runProgram({{spool.outmsg, spool.inmsg, "g"}, {}, "", 60});
  EXPECT_EQ(readFile(spool.inmsg + "parcel/M"), "report");
  EXPECT_EQ(statOf(spool.inmsg + "M").st_mode & 0077, 0u) << result.err;
  EXPECT_EQ(statOf(spool.inmsg + "parcel/M").st_mode & 0077, 0u) << result.err;
}

}  // namespace
}  // namespace loopbak::testing
