#include "convert/spool.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/host_path.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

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

}  // namespace

Spool Spool::resolve(const std::string& outmsg, const std::string& inmsg) {
  Spool spool;
  spool.outmsg_ = resolveDirectory(outmsg);
  spool.inmsg_ = resolveDirectory(inmsg, &spool.inmsgIsNoDirectory_);
  spool.parcel_ = resolveDirectory(inmsg + "parcel" + separatorFor(inmsg));
  spool.dosInmsg_ = isDosForm(inmsg);
  openDirectory(spool.outmsg_);
  openDirectory(spool.inmsg_);
  return spool;
}

bool Spool::parcelIsSpool() const {
  return parcel_.identity &&
         (parcel_.identity == inmsg_.identity || parcel_.identity == outmsg_.identity);
}

bool Spool::holds(const FileIdentity& directory) const {
  for (const SpoolDirectory* d : {&outmsg_, &inmsg_, &parcel_}) {
    if (d->identity == directory) return true;
  }
  return false;
}

}  // namespace loopbak
