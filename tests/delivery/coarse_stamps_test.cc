// A message rewritten in place at the same size after the run has read it,
// within one tick of its time stamps, shows the same size and stamps as the
// bytes the run read. It must never be published, whether the kernel gave
// the run a read lease on it or not. ramfs and ext2 keep coarse stamps
// (ramfs takes no leases, ext2 does), so the test mounts one in a mount
// namespace of its own.
//
// The rewrite must leave the stamps as they were without waiting for a tick
// to fall right, which a loaded machine would miss. So the writer changes
// the bytes where no stamp is kept: on ext2 through the image under the
// file system, then drops the cached pages; on ramfs through a shared map
// whose page was made writable before the run looked. A writer that opens
// the file for writing is still an open the kernel sees, so the leased case
// opens it as well.
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "convert/conversion.h"
#include "support/fault_injection.h"
#include "support/scoped_temp_dir.h"
#include "support/spool.h"

namespace loopbak {
namespace {

using testing::listDir;
using testing::readFile;
using testing::ScopedTempDir;
using testing::writeFile;

const std::string kMessage =
    "SMF-70\r\nMCB-Type: 1\r\nMCB-options: NNYNPNP\r\nTo: @ALICE\r\n"
    "From: MBBS@GATE {MBBS: SYSOP}\r\n\r\nMeet me at noon.\r\n";
// The same length, other bytes in the header and the body.
const std::string kRewritten =
    "SMF-70\r\nMCB-Type: 1\r\nMCB-options: NNYNPNP\r\nTo: @MALLY\r\n"
    "From: MBBS@GATE {MBBS: SYSOP}\r\n\r\nMeet me at nine.\r\n";

// Another user, whose message a run without CAP_LEASE cannot lease, as a run
// that reads another user's spool cannot.
constexpr uid_t kOtherUser = 65534;

struct Case {
  const char* name;
  const char* fileSystem;  // "ramfs" or "ext2"
  bool othersMessage;      // owned by kOtherUser, read without CAP_LEASE
  bool leased;             // whether the kernel grants the run a lease
};

const Case kCases[] = {
    {"RamfsNoLeases", "ramfs", false, false},
    {"Ext2Leased", "ext2", false, true},
    {"Ext2OthersMessage", "ext2", true, false},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

bool dropLeaseCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_LEASE / 32].effective &= ~(1u << (CAP_LEASE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Whether the kernel grants a read lease on the file at `path`.
bool leaseGranted(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  bool granted = fd >= 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (granted) fcntl(fd, F_SETLEASE, F_UNLCK);
  if (fd >= 0) close(fd);
  return granted;
}

// The ext2 image under the mounted file system, in the child that mounts it.
std::string mountedImage;

// Where the first byte of the file open on `fd` lies on its device, or -1.
off_t physicalOffset(int fd) {
  // The request ends in room for one extent.
  alignas(struct fiemap) char buffer[sizeof(struct fiemap) + sizeof(struct fiemap_extent)]{};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  if (ioctl(fd, FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents != 1) return -1;
  const struct fiemap_extent& extent = map->fm_extents[0];
  const unsigned unusable =
      FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_NOT_ALIGNED;
  if (extent.fe_flags & unusable) return -1;
  return static_cast<off_t>(extent.fe_physical);
}

// A writer that leaves no stamp: it puts `bytes` at the start of the file
// at `path` without a write through the file system.
class StamplessWriter {
 public:
  // Prepares for the message at `path`, already written; `why` says what
  // failed.
  bool prepare(const Case& c, const std::string& path, std::string* why) {
    path_ = path;
    ramfs_ = std::string(c.fileSystem) == "ramfs";
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return (*why = "cannot open the message"), false;
    if (ramfs_) {
      // The first store through the map marks the page writable and moves
      // the stamps, before the run takes them; later stores do neither.
      void* map = mmap(nullptr, kMessage.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      close(fd);
      if (map == MAP_FAILED) return (*why = "cannot map the message"), false;
      map_ = static_cast<char*>(map);
      map_[0] = kMessage[0];
      return true;
    }
    // The blocks must be on the image before the writer goes under them.
    offset_ = fsync(fd) == 0 ? physicalOffset(fd) : -1;
    close(fd);
    if (offset_ < 0) return (*why = "cannot find the message's blocks"), false;
    return true;
  }

  // Puts the rewritten bytes in place; true when the file now reads them.
  bool rewrite(const std::string& bytes) {
    if (map_) {
      std::memcpy(map_, bytes.data(), bytes.size());
    } else {
      int image = open(mountedImage.c_str(), O_WRONLY);
      bool written = image >= 0 && pwrite(image, bytes.data(), bytes.size(), offset_) ==
                                       static_cast<ssize_t>(bytes.size());
      if (image >= 0) close(image);
      // The cached pages are clean, so dropping them makes the next read
      // come from the image. A read-only open breaks no lease.
      int fd = open(path_.c_str(), O_RDONLY);
      bool dropped = fd >= 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
      if (fd >= 0) close(fd);
      if (!written || !dropped) return false;
    }
    return readFile(path_) == bytes;
  }

  ~StamplessWriter() {
    if (map_) munmap(map_, kMessage.size());
  }

 private:
  std::string path_;
  bool ramfs_ = false;
  char* map_ = nullptr;
  off_t offset_ = -1;
};

bool sameStamps(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What one conversion did with a message rewritten at its data flush.
struct Trial {
  std::string why;           // why no rewrite was tried
  bool struck = false;       // the rewrite was made
  bool stampsStill = false;  // and left size and stamps as the run saw them
  std::string flushed;       // the call it was made at
  std::string inmsg;         // INMSG's entries, but parcel
  std::string source;        // "rewritten", "original", "gone" or "other"
  long long processed = -1;
};

Trial convertRewritten(const Case& c) {
  const bool leased = c.leased;
  Trial trial;
  testing::Spool spool;
  struct stat mounted {
  }, made{};
  if (stat(std::getenv("TMPDIR"), &mounted) != 0 || stat(spool.outmsg.c_str(), &made) != 0 ||
      mounted.st_dev != made.st_dev) {
    trial.why = "the spool is not on the file system under test";
    return trial;
  }
  const std::string path = spool.outmsg + "R0001.MSG";
  writeFile(path, kMessage);
  if (c.othersMessage && chown(path.c_str(), kOtherUser, kOtherUser) != 0) {
    trial.why = "cannot give the message to another user";
    return trial;
  }
  StamplessWriter writer;
  if (!writer.prepare(c, path, &trial.why)) return trial;
  if (leaseGranted(path) != leased) {
    trial.why = leased ? "the kernel refused a lease" : "the kernel granted a lease";
    return trial;
  }
  struct stat written {};
  stat(path.c_str(), &written);

  Console console(80, 25, DisplayKind::kColour);
  ProgressScreen screen(console);
  Diagnostics diagnostics;
  loopbak::Spool directories = loopbak::Spool::forRun(spool.outmsg, spool.inmsg);
  Conversion conversion(directories, "GATE", screen, diagnostics);
  {
    // A writer that rewrites the message in place at the data flush; with a
    // lease to break, it opens the file for writing as any writer must.
    sys::ScopedFault fault({sys::Call::kFsync, 1, 0}, [&] {
      trial.flushed = sys::callTrace().back();
      if (leased) {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        close(fd);
      }
      trial.struck = writer.rewrite(kRewritten);
      struct stat after {};
      trial.stampsStill =
          trial.struck && stat(path.c_str(), &after) == 0 && sameStamps(written, after);
    });
    conversion.pass(path);
    conversion.finish();
    if (!sys::faultStruck()) trial.why = "no data flush came";
  }
  trial.processed = conversion.processed();
  for (auto& name : listDir(spool.inmsg)) {
    if (name != "parcel") trial.inmsg += name + " ";
  }
  if (!testing::exists(path)) {
    trial.source = "gone";
  } else {
    std::string now = readFile(path);
    trial.source = now == kRewritten ? "rewritten" : now == kMessage ? "original" : "other";
  }
  return trial;
}

// Mounts the case's file system at `at` in this process's own namespace.
bool mountFileSystem(const Case& c, const ScopedTempDir& scratch, const std::string& at) {
  if (std::string(c.fileSystem) == "ramfs") {
    return mount("ramfs", at.c_str(), "ramfs", 0, "mode=0700") == 0;
  }
  std::string image = scratch / "ext2.img";
  mountedImage = image;
  std::string make = "truncate -s 8M " + image + " && mkfs.ext2 -q -F " + image +
                     " >/dev/null 2>&1 && mount -o loop " + image + " " + at;
  return std::system(make.c_str()) == 0;
}

// Runs the trials in a child with the case's file system at TMPDIR; gives
// what the child reports, "skip" with a reason when it cannot set it up.
std::map<std::string, std::string> inCoarseStampChild(const Case& c) {
  ScopedTempDir scratch;
  // A short mount point, whatever TMPDIR is: under a long one the spool
  // would be made elsewhere, to leave room for a socket's name.
  char shortPath[] = "/tmp/loopbak-stamps-XXXXXX";
  if (mkdtemp(shortPath) == nullptr) return {{"skip", "no directory under /tmp"}};
  const std::string mountPoint = shortPath;
  struct RemovedAfter {
    std::string path;
    ~RemovedAfter() { rmdir(path.c_str()); }
  } removed{mountPoint};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {{"skip", "no pipe"}};
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::ostringstream report;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report << "skip cannot make a mount namespace (" << std::strerror(errno) << ")\n";
    } else if (!mountFileSystem(c, scratch, mountPoint)) {
      report << "skip cannot mount " << c.fileSystem
             << " (ext2 wants mkfs.ext2 and a loop device)\n";
    } else if (c.othersMessage && !dropLeaseCapability()) {
      report << "skip cannot give up CAP_LEASE\n";
    } else {
      setenv("TMPDIR", mountPoint.c_str(), 1);
      Trial trial = convertRewritten(c);
      report << "why " << trial.why << "\nstruck " << trial.struck << "\nstill "
             << trial.stampsStill << "\nflushed " << trial.flushed << "\ninmsg " << trial.inmsg
             << "\nsource " << trial.source << "\nprocessed " << trial.processed << "\n";
    }
    std::string text = report.str();
    ssize_t ignored = write(pipeFds[1], text.data(), text.size());
    (void)ignored;
    _exit(0);
  }
  close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::map<std::string, std::string> report;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t space = line.find(' ');
    report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report["child"] = "died";
  return report;
}

class CoarseStamps : public ::testing::TestWithParam<Case> {};

TEST_P(CoarseStamps, SameSizeRewriteInOneTickIsNeverPublished) {
  std::map<std::string, std::string> report = inCoarseStampChild(GetParam());
  if (report.count("skip")) GTEST_SKIP() << report["skip"] << "; needs root";
  ASSERT_EQ(report["child"], "");
  ASSERT_EQ(report["struck"], "1") << "no rewrite at the data flush: " << report["why"];
  ASSERT_EQ(report["still"], "1") << "the rewrite moved the time stamps";
  SCOPED_TRACE("rewritten at " + report["flushed"]);
  EXPECT_EQ(report["inmsg"], "");
  EXPECT_EQ(report["source"], "rewritten");
  EXPECT_EQ(report["processed"], "0");
}

INSTANTIATE_TEST_SUITE_P(FileSystems, CoarseStamps, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace loopbak
