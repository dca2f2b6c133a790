// Whole-file operations on host paths: staged copies with the source's time,
// change checks and deletion.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/status.h"
#include "services/held_file.h"
#include "services/regular_file.h"
#include "services/staged_file.h"

namespace loopbak {

// What tells one state of a file from another: if any of it changes, the
// file was replaced, written or grown.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

// The stamp of a file's status.
FileStamp stampOf(const struct stat& info);

// Whether the host file (links not followed) still has this stamp.
bool unchangedSince(const std::string& hostPath, const FileStamp& stamp);

// Copies the host file `source` into `staged`, created for host path
// `destination`, with the source's modification time; not yet published.
// The failure is kept in `staged` too; a source that another process holds
// locked fails at step "lock" before anything is created.
// `sourceStamp`, when given, receives the stamp of the file that was copied,
// and `hold` its descriptor under shared locks.
Status stageCopy(const std::string& source, const std::string& destination, StagedFile& staged,
                 FileStamp* sourceStamp = nullptr, HeldFile* hold = nullptr);

// What became of a file deleted only if unchanged.
struct Deletion {
  bool changed = false;  // it no longer has its stamp (or is gone): kept
  // When unchanged, the deletion's outcome: it fails when the file is
  // read-only (EACCES), not a regular file (EINVAL) or cannot be deleted.
  Status status;
};

// Deletes a host file only while it still has `stamp`; one status read (links
// not followed) serves the change check and the deletion's checks. Safe to
// call from several threads at once.
Deletion deleteIfUnchanged(const std::string& hostPath, const FileStamp& stamp);

// The system's text for an errno value.
std::string errorText(int error);

}  // namespace loopbak
