// A new file written under a temporary dot-name in its target directory and
// given its final name only once it is complete and durable.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace loopbak {

// Temporary names begin with this, so a run can clear a killed run's leftovers.
inline constexpr std::string_view kTempPrefix = ".loopbak-";

// One file in the making. Writes are buffered; the first failure is kept and
// every later step refuses with it, so nothing is retried to look successful.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();  // discards the temporary file unless published
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file beside host path `finalPath`, readable by its
  // owner alone until it is published. Refuses (EACCES) when a read-only
  // file, and (EISDIR) when a directory, stands at the final name.
  Status create(const std::string& finalPath);
  // Stages, instead of a new file, a new name for the file `name` inside the
  // directory open on `fromDir` (held open on `fd`), beside host path
  // `finalPath`; published, it keeps the file's time, permissions and owner.
  // False, with nothing made, where no such link can be made (another file
  // system, links refused) or the file has a name elsewhere already (more
  // than one link; but for a killed run's own link at `finalPath`): the
  // caller copies instead.
  bool createLink(const std::string& finalPath, int fromDir, const std::string& name, int fd);
  // Published readable by the run's user alone.
  void keepPrivate() { mode_ = 0600; }
  // Appends bytes to the buffer, writing it out when it is full.
  Status append(std::string_view bytes);
  // Writes out the buffer and releases its memory.
  Status flushBuffer();
  // Gives the file this modification time (and access time).
  Status setTime(const struct timespec& modified);
  // The file is published with the permission bits of `source` (the status
  // of the file it is made from, open on `sourceFd`), no wider than its
  // access ACL grants, limited by the umask, with the owner's write bit so
  // that a later run can replace it; setuid, setgid and sticky bits never
  // carry over. Where the run may give files away (root), it gets the
  // source's owner and group. Without this call, with a new file's bits.
  void takePermissionsOf(int sourceFd, const struct stat& source);
  // Gives the file its final owner and permission bits now, before the flush
  // that makes its data durable, so that they are durable with it; publish
  // does it where this was not called.
  Status applyPermissions();
  // Gives the file its final permissions, closes it and renames it onto its
  // final name. Its directory still needs a flush of its own (syncDirectory)
  // before the entry is durable.
  Status publish();
  // Removes the temporary file; nothing happens once published.
  void discard();

  // Whether create succeeded and the file is neither published nor discarded.
  bool active() const { return fd_ >= 0; }
  const std::string& finalPath() const { return finalPath_; }
  // The temporary name it is, or was, staged under.
  const std::string& temporaryPath() const { return tempPath_; }
  // The open descriptor, for a grouped flush; -1 when closed.
  int fd() const { return fd_; }
  // The first failure (its step: kCreate, kWrite, kClose, ...); success
  // when nothing failed.
  const Status& status() const { return status_; }
  // Bytes handed to append so far.
  unsigned long long bytesWritten() const { return bytesWritten_; }
  // Records a failure that happened outside this file but dooms it.
  Status fail(Step step, int error);

 private:
  // Writes `head` and then `tail`, whole.
  Status writeAll(std::string_view head, std::string_view tail);
  // Writes whole blocks and starts the writeback of every few MiB of them.
  Status writeBlocks(std::string_view head, std::string_view tail);
  Status refused() const;
  // Refuses (EACCES, EISDIR) a final name held by a read-only file or a directory.
  Status refuseFinalName(const std::string& finalPath);
  // A temporary name beside the final one, new at each call.
  std::string temporaryName() const;

  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  Status status_;
  std::string buffer_;
  unsigned long long bytesWritten_ = 0;
  unsigned long long writebackStart_ = 0;  // where the writeback not yet started begins
  unsigned long long unwritten_ = 0;       // bytes written from there on
  bool published_ = false;
  bool linked_ = false;                   // a new name for an existing file: nothing to write
  bool inPlace_ = false;                  // that name stands already: nothing to rename
  bool permissionsSet_ = false;           // applyPermissions succeeded
  mode_t mode_ = 0666;                    // before the umask
  uid_t owner_ = static_cast<uid_t>(-1);  // -1: the run's own
  gid_t group_ = static_cast<gid_t>(-1);
};

// Makes the data of a set of open staged files durable at once: one flush per
// file system when there are several, else one flush of the file.
Status makeDurable(const std::vector<const StagedFile*>& files);

// Flushes one directory's entries.
Status syncDirectory(const std::string& hostDirectory);

// Removes leftovers of a killed run (regular files whose names begin with
// kTempPrefix) from a host directory; a missing directory is no error.
void removeLeftovers(const std::string& hostDirectory);

}  // namespace loopbak
