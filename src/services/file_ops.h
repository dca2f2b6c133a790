// Whole-file operations on entries of held directories: staged copies with
// the source's time, change checks and deletion. A file is reached through
// the directory that was opened when it was read, never through its path
// again, so a directory swapped on the path meanwhile changes nothing.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/file_identity.h"
#include "platform/status.h"
#include "services/held_file.h"
#include "services/regular_file.h"
#include "services/staged_file.h"

namespace loopbak {

// What tells one state of a file from another: if any of it changes, the
// file was replaced, written or grown.
struct FileStamp {
  FileIdentity identity;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

// The stamp of a file's status.
FileStamp stampOf(const struct stat& info);

// A name inside a directory that is held open (AT_FDCWD: a host path).
struct DirectoryEntry {
  int directory = -1;
  std::string name;
};

// Whether the entry (links not followed) still has this stamp.
bool unchangedSince(const DirectoryEntry& entry, const FileStamp& stamp);

// Copies `source` into `staged`, created for host path `destination`, with
// the source's modification time and permissions; not yet published. Gives
// the step that failed: kOpen, kLock or kRead for the source (one that
// another process holds locked fails at kLock before anything is created; a
// symbolic link fails at kOpen with ELOOP), kCreate, kWrite or kSetTime for
// the copy. The caller discards `staged`. `sourceStamp`, when given,
// receives the stamp of the file that was copied, and `hold` and `readHold`
// its descriptor and how it is held (see holdForReading: a source that
// another program writes fails at kLease, one it holds locked at kLock,
// before anything is created).
Status stageCopy(const DirectoryEntry& source, const std::string& destination, StagedFile& staged,
                 FileStamp* sourceStamp = nullptr, HeldFile* hold = nullptr,
                 ReadHold* readHold = nullptr);

// What became of a file deleted only if unchanged.
struct Deletion {
  bool changed = false;  // it no longer has its stamp (or is gone): kept
  // When unchanged, the deletion's outcome: a read-only file (EACCES) or
  // anything but a regular file (EINVAL) is never deleted.
  Status status;
};

// Deletes the entry only while it still names the file that has `stamp`;
// one status read serves the change check and the deletion's checks. Safe
// to call from several threads at once.
Deletion deleteIfUnchanged(const DirectoryEntry& entry, const FileStamp& stamp);

}  // namespace loopbak
