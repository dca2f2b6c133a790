#include "convert/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "convert/deletion_record.h"
#include "convert/old_layout.h"
#include "platform/descriptor.h"
#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/regular_file.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

// A record names at most one group's files; anything larger is no record.
constexpr off_t kLargestRecord = 64 << 20;

// Whether the file in the held directory, whose status is `info`, is still
// exactly what was delivered.
bool stillDelivered(int dirFd, const RecordedFile& file, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || isReadOnlyMode(info.st_mode) || !hasStamp(info, file.stamp)) {
    return false;
  }
  if (file.linked) return true;
  struct stat opened {};
  int fd = -1;
  if (!openRegular(dirFd, file.name, O_RDONLY, &opened, &fd).ok()) return false;
  Descriptor held(fd);
  std::optional<uint64_t> hash = hashOfFile(fd, static_cast<off_t>(file.length));
  return FileIdentity::of(opened) == file.stamp.identity && hash && *hash == file.hash;
}

// What became of one recorded file.
enum class Outcome { kDeleted, kGone, kKept };

// Deletes the file if it is still as delivered; for an outbound message
// only once its inbound file was published (its staged name is gone from
// `records`, the directory that holds the record).
Outcome finish(const RecordedFile& file, int records, std::set<std::string>* flushes) {
  if (!file.stagedName.empty()) {
    struct stat staged {};
    if (sys::fstatat(records, file.stagedName.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0) {
      return Outcome::kKept;
    }
  }
  int dirFd = sys::open(file.directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return Outcome::kKept;
  Descriptor held(dirFd);
  struct stat there {};
  if (sys::fstatat(dirFd, file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Outcome::kGone : Outcome::kKept;
  }
  if (!stillDelivered(dirFd, file, there) || sys::unlinkat(dirFd, file.name.c_str(), 0) != 0) {
    return Outcome::kKept;
  }
  flushes->insert(file.directory);
  return Outcome::kDeleted;
}

bool flushAll(const std::set<std::string>& directories) {
  bool flushed = true;
  for (const std::string& directory : directories)
    flushed = syncDirectory(directory).ok() && flushed;
  return flushed;
}

// Finishes the files of one record: the outbound messages first, their
// deletions flushed, then the attached files of those whose message went;
// a linked one only once `parcel` (held on `parcel`) is flushed, since its
// name there is then the file's only one. False when a flush failed.
bool finishAll(const std::vector<RecordedFile>& files, int records, int parcel, long* deleted) {
  std::vector<Outcome> outcomes(files.size(), Outcome::kKept);
  std::set<std::string> flushes;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].attachment) continue;
    outcomes[i] = finish(files[i], records, &flushes);
    *deleted += outcomes[i] == Outcome::kDeleted;
  }
  if (!flushAll(flushes)) return false;
  flushes.clear();
  bool parcelDurable = false;
  Outcome message = Outcome::kKept;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].attachment) {
      message = outcomes[i];
      continue;
    }
    if (message == Outcome::kKept) continue;
    if (files[i].linked && !parcelDurable) {
      if (parcel < 0 || !syncDirectory(parcel).ok()) return false;
      parcelDurable = true;
    }
    *deleted += finish(files[i], records, &flushes) == Outcome::kDeleted;
  }
  return flushAll(flushes);
}

// Whether a record's file could only have been written by a run as this user.
bool writtenByARun(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0 &&
         info.st_size <= kLargestRecord;
}

// The names of the records in the directory held on `records`, read from a
// descriptor of its own: the held one's position is shared.
std::vector<std::string> recordNames(int records, std::string_view prefix) {
  std::vector<std::string> names;
  int listing = sys::openat(records, ".", O_RDONLY | O_DIRECTORY);
  if (listing < 0) return names;
  DIR* dir = sys::fdopendir(listing);
  if (dir == nullptr) {
    sys::close(listing);
    return names;
  }
  while (struct dirent* entry = sys::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) == prefix) names.emplace_back(name);
  }
  sys::closedir(dir);
  return names;
}

// The files the record `name` names; nothing for one that is no record or
// that a run as this user could not have written.
std::optional<std::vector<RecordedFile>> readRecord(int records, const std::string& name) {
  struct stat info {};
  int fd = -1;
  if (!openRegular(records, name, O_RDONLY, &info, &fd).ok()) return std::nullopt;
  Descriptor held(fd);
  if (!writtenByARun(info)) return std::nullopt;
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  if (sys::pread(fd, bytes.data(), bytes.size(), 0) != info.st_size) return std::nullopt;
  return decodeRecord(bytes);
}

// Where records lie, and how they are named: those a run of the earlier
// layout left in INMSG itself first, then the work directory's.
std::vector<std::pair<int, std::string_view>> recordPlaces(const Spool& spool) {
  std::vector<std::pair<int, std::string_view>> places;
  if (spool.inmsg().fd.valid()) places.emplace_back(spool.inmsg().fd.get(), kOldRecordPrefix);
  if (spool.inmsgWork() >= 0) places.emplace_back(spool.inmsgWork(), kRecordPrefix);
  return places;
}

}  // namespace

Status makeInmsgDurable(const Spool& spool) {
  // INMSG's entry of a work directory this run made is durable with it, so
  // the records made there count.
  return spool.inmsg().fd.valid() ? syncDirectory(spool.inmsg().fd.get()) : Status();
}

void recoverLeftovers(const Spool& spool) {
  // What a killed run delivered but had yet to delete goes first, before any
  // of it could be converted again; its records tell a published message by
  // its temporary name being gone, so those are swept only after.
  finishRecordedDeletions(spool);
  removeLeftovers(spool.inmsgWork());
  if (spool.parcelWork() != spool.inmsgWork()) removeLeftovers(spool.parcelWork());
  // A run of the earlier layout staged its files in INMSG and parcel
  // themselves.
  removeLeftovers(spool.inmsg().fd.get(), kOldTempPrefix);
  removeLeftovers(spool.parcel().fd.get(), kOldTempPrefix);
}

long finishRecordedDeletions(const Spool& spool) {
  long deleted = 0;
  for (const auto& [records, prefix] : recordPlaces(spool)) {
    for (const std::string& name : recordNames(records, prefix)) {
      std::optional<std::vector<RecordedFile>> files = readRecord(records, name);
      const bool durable = !files || finishAll(*files, records, spool.parcel().fd.get(), &deleted);
      // Kept when a flush failed, so that the next run tries again.
      if (durable) sys::unlinkat(records, name.c_str(), 0);
    }
  }
  return deleted;
}

}  // namespace loopbak
