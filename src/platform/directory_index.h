// Which names host directories hold, up to letter case, read once per run: a
// hash of each name folded to one case, so that a large directory costs a few
// bytes per name. An inotify watch keeps each listing current, whoever
// creates or deletes names; where the watch cannot see every change (network
// and FUSE file systems), the directory is read on each lookup instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/folded_hashes.h"

namespace loopbak {

// The first entry of `directory` whose name equals `name` without regard to
// case, or an empty string when there is none (or the directory cannot be
// read). The name comes from a read of the directory or is checked with
// lstat, so a listing never names a gone file.
std::string entryIgnoringCase(const std::string& directory, std::string_view name);

// The name `name` is to have in `directory`: itself when it exists, else the
// first entry equal to it without case, else itself as written. Where the
// listing counts no name of its form (a new name, mostly) it costs no lookup
// of the name.
std::string nameIgnoringCase(const std::string& directory, std::string_view name);

// Whether an inotify watch sees every change to a directory on a file system
// of this type (statfs's f_type): not where other machines or a user-space
// server change it (NFS, SMB, CIFS, FUSE).
bool watchSeesEveryChange(long fileSystemType);

// The case-blind forms of the names a run has taken for its own files, a
// hash of 8 bytes each: whoever holds it refuses a second name of a form it
// took, so no listing needs to count names of those forms. While it lives,
// the index leaves them out of every listing (a lookup of such a name reads
// its directory instead), and so keeps each name the run delivers once, not
// twice. When it goes, every listing is read afresh.
class TakenNames {
 public:
  TakenNames();
  ~TakenNames();
  TakenNames(const TakenNames&) = delete;
  TakenNames& operator=(const TakenNames&) = delete;

  // Takes the form of `name`: false, taking nothing, when it was taken before
  // (by this name or one that differs from it only in case).
  bool take(std::string_view name);
  // Whether names of `hash` (a foldedHash) are taken; the index asks under its lock.
  bool holds(uint64_t hash) const { return hashes_.count(hash) > 0; }

 private:
  FoldedHashes hashes_;
};

// Makes every directory seem to lie on a file system of `type`, or with
// nullopt asks the system again; lets tests stand in for a network mount.
void assumeFileSystemType(std::optional<long> type);

}  // namespace loopbak
