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
  // False for a file that the run itself gives new names (moving it by a
  // link changes its status time); its lease tells of any writer.
  bool statusTimeCounts = true;
};

// The stamp of a file's status.
FileStamp stampOf(const struct stat& info);

// Whether a file's status still has this stamp.
bool hasStamp(const struct stat& info, const FileStamp& stamp);

// A name inside a directory that is held open (AT_FDCWD: a host path).
struct DirectoryEntry {
  int directory = -1;
  std::string name;
};

// Whether the entry (links not followed) still has this stamp.
bool unchangedSince(const DirectoryEntry& entry, const FileStamp& stamp);

// What a staged copy knows of the file it was made from.
struct CopiedFile {
  FileStamp stamp;  // as it stands once staged
  HeldFile hold;    // its descriptor, held until the run is done with it
  ReadHold readHold;
  bool linked = false;  // staged as a new name for the file itself
};

// Stages `source` for `destination` in `staged`, not yet
// published: a copy with the source's modification time and permissions,
// or, with `mayLink`, a new name for the file itself where one can be made
// (its directory on the same file system, links allowed, no other name of
// the file elsewhere) and the file is leased, writable and so not to stay
// where it is: it then keeps its time, permissions and owner, and takes no
// space of its own. Gives the step that failed: kOpen, kLock, kLease or
// kRead for the source (see holdForReading; a symbolic link fails at kOpen
// with ELOOP; nothing is created before the source is held), kCreate,
// kWrite or kSetTime for the copy. The caller discards `staged`. `copied`,
// when given, receives what is known of the source.
Status stageCopy(const DirectoryEntry& source, const StagingTarget& destination, StagedFile& staged,
                 bool mayLink = false, CopiedFile* copied = nullptr);

// What became of a file deleted only if unchanged.
struct Deletion {
  bool changed = false;  // it no longer has its stamp (or is gone): kept
  // When unchanged, the deletion's outcome: a read-only file (EACCES) or
  // anything but a regular file (EINVAL) is never deleted.
  Status status;
  bool readOnly = false;  // it was kept for having no write permission bit
};

// Deletes the entry only while it still names the file that has `stamp`;
// one status read serves the change check and the deletion's checks. Safe
// to call from several threads at once.
Deletion deleteIfUnchanged(const DirectoryEntry& entry, const FileStamp& stamp);

}  // namespace loopbak
