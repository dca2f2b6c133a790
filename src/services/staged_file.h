// A new file written under a temporary name in the run's work directory and
// given its final name in its target directory only once it is complete and
// durable. Both directories are held open by the caller and reached through
// their descriptors alone, so a directory swapped on its path meanwhile gets
// nothing; the work directory lies on the target's file system, so the
// rename that publishes is atomic.
#pragma once

#include <sys/stat.h>

#include <memory>

#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace loopbak {

// Temporary names in a work directory begin with this, so a run can clear a
// killed run's leftovers.
inline constexpr std::string_view kTempPrefix = ".loopbak-";

// Where a file is staged and where it goes: both directories held open, on
// one file system.
struct StagingTarget {
  int workDir = -1;   // the run's work directory: the temporary name
  int finalDir = -1;  // the directory it is published to
  std::string finalName;
};

// One file in the making. Writes are buffered; the first failure is kept and
// every later step refuses with it, so nothing is retried to look successful.
class StagedFile {
 public:
  StagedFile();
  ~StagedFile();  // discards the temporary file unless published
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file in the work directory open on `workDir`, to
  // become `finalName` in the directory open on `finalDir`; readable by its
  // owner alone until it is published; the final name is not looked at
  // (publish does). Both descriptors must stay open until the file is
  // published or discarded.
  Status create(int workDir, int finalDir, const std::string& finalName);
  // Before create, where a refusal must come before anything is staged:
  // refuses (EACCES, EISDIR) a final name held by a read-only file or a
  // directory.
  Status refuseTakenName(int finalDir, const std::string& finalName);
  // Stages, instead of a new file, a new name in `workDir` for the file
  // `name` inside the directory open on `fromDir` (held open on `fd`), to
  // become `finalName` in `finalDir`; published, it keeps the file's time,
  // permissions and owner. False, with nothing made, where no such link can
  // be made (another file system, links refused) or the file has a name
  // elsewhere already (more than one link; but for a killed run's own link
  // at the final name): the caller copies instead.
  bool createLink(int workDir, int finalDir, const std::string& finalName, int fromDir,
                  const std::string& name, int fd);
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
  // Gives the file its final permissions, closes it and renames it from the
  // work directory onto its final name, replacing a writable file there.
  // Refuses (kCreate: EACCES) when a read-only file, and (EISDIR) when a
  // directory, stands at the final name. Its directory still needs a flush
  // of its own (syncDirectory) before the entry is durable.
  Status publish();
  // Removes the temporary file; nothing happens once published.
  void discard();

  // Whether create succeeded and the file is neither published nor discarded.
  bool active() const { return fd_ >= 0; }
  const std::string& finalName() const { return finalName_; }
  // The directory it is published to; -1 before create.
  int finalDirectory() const { return finalDir_; }
  // The name in the work directory it is, or was, staged under.
  const std::string& temporaryName() const { return tempName_; }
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
  // A temporary name for the final one, new at each call.
  std::string newTemporaryName() const;

  int workDir_ = -1;
  int finalDir_ = -1;
  std::string finalName_;
  std::string tempName_;
  int fd_ = -1;
  Status status_;
  unsigned long long bytesWritten_ = 0;
  // What only a file being written needs, let go once it is written out: a
  // complete file waits for its group, and a run holds thousands of them.
  class BlockWriter;
  struct Writing;
  std::unique_ptr<Writing> writing_;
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
// Flushes the entries of the directory held open on `directoryFd`.
Status syncDirectory(int directoryFd);

// Removes leftovers of a killed run (regular files whose names begin with
// `prefix`, kTempPrefix in a work directory) from the directory held open on
// `directoryFd`; an invalid descriptor is no error.
void removeLeftovers(int directoryFd, std::string_view prefix = kTempPrefix);

}  // namespace loopbak
