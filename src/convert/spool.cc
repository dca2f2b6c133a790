#include "convert/spool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/host_path.h"
#include "platform/path_pieces.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

// Stops at the first step that fails and returns what is known so far. Without a host path,
// `noDirectory` is not written.
SpoolDirectory resolveDirectory(const std::string& path, bool* noDirectory = nullptr) {
  SpoolDirectory directory;
  directory.path = path;
  std::optional<std::string> host = hostPath(path);
  if (!host || host->empty()) return directory;
  directory.host = *host;
  if (directory.host.back() != '/') directory.host.push_back('/');
  struct stat info {};
  if (sys::stat(directory.host.c_str(), &info) != 0) {
    // A path through a file ends in ENOTDIR: a file stands in the way.
    if (noDirectory != nullptr) *noDirectory = errno == ENOTDIR;
    return directory;
  }
  directory.identity = FileIdentity::of(info);
  directory.isDirectory = S_ISDIR(info.st_mode);
  if (noDirectory != nullptr) *noDirectory = !directory.isDirectory;
  return directory;
}

void openDirectory(SpoolDirectory& directory) {
  if (!directory.isDirectory) return;
  int fd = sys::open(directory.host.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    directory.opened = Status::fromErrno(Step::kOpen);
  } else {
    directory.fd = Descriptor(fd);
  }
}

// parcel is reached through the INMSG the run holds, never through a link:
// a parcel swapped for a link to another directory gets nothing.
void openParcel(SpoolDirectory& parcel, const SpoolDirectory& inmsg) {
  if (parcel.host.empty() || !inmsg.fd.valid()) return;
  const std::string host = parcel.host.substr(0, parcel.host.size() - 1);
  const std::string name(hostLeafName(host));
  int fd = sys::openat(inmsg.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    parcel.opened = Status::fromErrno(Step::kOpen);
    // Which of the two a link gives depends on where it leads.
    struct stat found {};
    if ((errno == ELOOP || errno == ENOTDIR) &&
        sys::fstatat(inmsg.fd.get(), name.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(found.st_mode)) {
      parcel.opened = Status::failed(Step::kOpen, ELOOP);
    }
    return;
  }
  parcel.fd = Descriptor(fd);
  struct stat info {};
  if (sys::fstat(fd, &info) == 0 && FileIdentity::of(info) != parcel.identity) {
    // Made or swapped since it was resolved: the one held is the one the
    // run uses.
    parcel.identity = FileIdentity::of(info);
    parcel.isDirectory = true;
  }
}

dev_t deviceOf(int fd) {
  struct stat info {};
  return sys::fstat(fd, &info) == 0 ? info.st_dev : static_cast<dev_t>(-1);
}

}  // namespace

Spool Spool::resolve(const std::string& outmsg, const std::string& inmsg) {
  Spool spool;
  spool.outmsg_ = resolveDirectory(outmsg);
  spool.inmsg_ = resolveDirectory(inmsg, &spool.inmsgIsNoDirectory_);
  spool.parcel_ = resolveDirectory(inmsg + "parcel" + separatorFor(inmsg));
  spool.dosInmsg_ = isDosForm(inmsg);
  openDirectory(spool.outmsg_);
  openDirectory(spool.inmsg_);
  openParcel(spool.parcel_, spool.inmsg_);
  return spool;
}

Spool Spool::forRun(const std::string& outmsg, const std::string& inmsg) {
  Spool spool = resolve(outmsg, inmsg);
  spool.openWorkDirectories();
  return spool;
}

bool Spool::openWorkDirectories() {
  bool all = true;
  for (SpoolDirectory* directory : {&outmsg_, &inmsg_, &parcel_}) {
    if (!directory->fd.valid()) continue;
    // A parcel on INMSG's file system is staged in INMSG's work directory.
    if (directory == &parcel_ && inmsg_.fd.valid() &&
        deviceOf(parcel_.fd.get()) == deviceOf(inmsg_.fd.get())) {
      continue;
    }
    if (!directory->work) directory->work = WorkDirectory::open(directory->fd.get());
    all = all && directory->work->valid();
  }
  return all;
}

int Spool::inmsgWork() const { return inmsg_.work ? inmsg_.work->fd() : -1; }

int Spool::parcelWork() const { return parcel_.work ? parcel_.work->fd() : inmsgWork(); }

bool Spool::parcelIsSpool() const {
  // Two empty optionals compare equal, so without this first test a missing parcel directory would
  // match a missing INMSG.
  return parcel_.identity &&
         (parcel_.identity == inmsg_.identity || parcel_.identity == outmsg_.identity);
}

bool Spool::holds(const FileIdentity& directory) const {
  for (const SpoolDirectory* d : {&outmsg_, &inmsg_, &parcel_}) {
    // An empty identity never equals a value, so a missing directory matches nothing.
    if (d->identity == directory) return true;
  }
  return false;
}

}  // namespace loopbak
