#include "convert/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "platform/host_path.h"
#include "platform/lasting_identity.h"
#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/regular_file.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

// Records are finished in batches of about this many files: each batch's
// deletions are flushed once, however many records it holds, and memory
// stays bounded however many there are.
constexpr size_t kBatchFiles = 4096;

// What ends the line of a record that cannot be read.
constexpr char kNothingConverted[] =
    " (kept; nothing is converted until it can be read, so that no message it names is "
    "delivered twice)";

// Whether the file whose status is `info`, in the directory open on
// `dirFd`, is still exactly what was delivered. Its inode, size and times
// must be as recorded; its device number need not, since a reboot may
// number the disks anew. What tells it instead: its birth time, or its file
// system's id (LastingIdentity); else the device after all, or, for a
// message, its bytes, which with the inode and both times to the
// nanosecond (which no call can set back) name the file it was.
bool stillDelivered(int dirFd, const RecordedFile& file, const struct stat& info) {
  const FileStamp& stamp = file.stamp;
  auto same = [](const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (!S_ISREG(info.st_mode) || isReadOnlyMode(info.st_mode) ||
      info.st_ino != stamp.identity.inode || info.st_size != stamp.size ||
      !same(info.st_mtim, stamp.modified) ||
      (stamp.statusTimeCounts && !same(info.st_ctim, stamp.changed))) {
    return false;
  }
  struct stat opened {};
  int fd = -1;
  if (!openRegular(dirFd, file.name, O_RDONLY, &opened, &fd).ok()) return false;
  Descriptor held(fd);
  if (FileIdentity::of(opened) != FileIdentity::of(info)) return false;
  const LastingIdentity::Verdict verdict = file.lasting.against(lastingIdentityOf(fd));
  if (verdict == LastingIdentity::Verdict::kOther) return false;
  const bool told =
      verdict == LastingIdentity::Verdict::kSame || info.st_dev == stamp.identity.device;
  if (file.linked) return told;
  const off_t length = static_cast<off_t>(file.length);
  std::optional<uint64_t> hash =
      file.hashedWith == RecordHash::kXxh3 ? fastHashOfFile(fd, length) : hashOfFile(fd, length);
  if (!hash || *hash != file.hash) return false;
  const bool bytesTell =
      !file.attachment && file.length > 0 && file.length == static_cast<uint64_t>(stamp.size);
  return told || bytesTell;
}

// What became of one recorded file.
enum class Outcome { kDeleted, kGone, kKept };

// Deletes the file inside the directory open on `dirFd` if it is still as
// delivered; for an outbound message only once its inbound file was
// published (its staged name is gone from `records`, the directory that
// holds the record).
Outcome finish(const RecordedFile& file, int records, int dirFd) {
  if (!file.stagedName.empty()) {
    struct stat staged {};
    if (sys::fstatat(records, file.stagedName.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0) {
      return Outcome::kKept;
    }
  }
  struct stat there {};
  if (sys::fstatat(dirFd, file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Outcome::kGone : Outcome::kKept;
  }
  if (!stillDelivered(dirFd, file, there) || sys::unlinkat(dirFd, file.name.c_str(), 0) != 0) {
    return Outcome::kKept;
  }
  return Outcome::kDeleted;
}

// A record read and checked, waiting in its batch.
struct Loaded {
  int records;  // the directory that holds it
  std::string name;
  std::vector<RecordedFile> files;
};

// Finishes a batch of records: the outbound messages first, inside the held
// OUTMSG, and their deletions flushed once; then the attached files of those
// whose message went, inside their recorded directories, flushed too (a
// linked one only once `parcel` is flushed, since its name there is then the
// file's only one); then the records go. Records whose flush failed stay for
// the next run.
void finishBatch(const Spool& spool, std::vector<Loaded>& batch, Diagnostics& diagnostics,
                 Recovered* recovered) {
  const int outmsg = spool.outmsg().fd.get();
  std::vector<std::vector<Outcome>> outcomes(batch.size());
  bool outmsgChanged = false;
  for (size_t r = 0; r < batch.size(); ++r) {
    outcomes[r].assign(batch[r].files.size(), Outcome::kKept);
    for (size_t i = 0; i < batch[r].files.size(); ++i) {
      if (batch[r].files[i].attachment) continue;
      outcomes[r][i] = finish(batch[r].files[i], batch[r].records, outmsg);
      if (outcomes[r][i] == Outcome::kDeleted) {
        ++recovered->messages;
        outmsgChanged = true;
      }
    }
  }
  auto keptFor = [&](const std::string& directory, const Status& flushed) {
    diagnostics.aboutRun(directory + ": flush: " + flushed.errorText() +
                         " (the records of a run that did not end are kept for the next run)");
    batch.clear();
  };
  if (outmsgChanged) {
    if (Status flushed = syncDirectory(outmsg); !flushed.ok()) {
      return keptFor(spool.outmsg().path, flushed);
    }
  }
  std::set<std::string> flushes;
  bool parcelDurable = false;
  for (size_t r = 0; r < batch.size(); ++r) {
    Outcome message = Outcome::kKept;
    for (size_t i = 0; i < batch[r].files.size(); ++i) {
      const RecordedFile& file = batch[r].files[i];
      if (!file.attachment) {
        message = outcomes[r][i];
        continue;
      }
      if (message == Outcome::kKept) continue;
      if (file.linked && !parcelDurable) {
        const int parcel = spool.parcel().fd.get();
        Status flushed = parcel < 0 ? Status::failed(Step::kFlush, EBADF) : syncDirectory(parcel);
        if (!flushed.ok()) return keptFor(spool.parcel().path, flushed);
        parcelDurable = true;
      }
      const int dirFd = sys::open(file.directory.c_str(), O_RDONLY | O_DIRECTORY);
      if (dirFd < 0) continue;
      Descriptor held(dirFd);
      if (finish(file, batch[r].records, dirFd) == Outcome::kDeleted) {
        ++recovered->attachments;
        flushes.insert(file.directory);
      }
    }
  }
  for (const std::string& directory : flushes) {
    if (Status flushed = syncDirectory(directory); !flushed.ok())
      return keptFor(directory, flushed);
  }
  for (const Loaded& record : batch) sys::unlinkat(record.records, record.name.c_str(), 0);
  batch.clear();
}

// Whether a record's file could only have been written by a run as this user.
bool writtenByARun(const struct stat& info) {
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0 &&
         info.st_size <= static_cast<off_t>(largestRecord());
}

// The names of the records in the directory held on `records`, read from a
// descriptor of its own: the held one's position is shared.
Status recordNames(int records, std::string_view prefix, std::vector<std::string>* names) {
  int listing = sys::openat(records, ".", O_RDONLY | O_DIRECTORY);
  if (listing < 0) return Status::fromErrno(Step::kReadDirectory);
  DIR* dir = sys::fdopendir(listing);
  if (dir == nullptr) {
    Status failed = Status::fromErrno(Step::kReadDirectory);
    sys::close(listing);
    return failed;
  }
  Status read;
  for (;;) {
    struct dirent* entry = sys::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) read = Status::fromErrno(Step::kReadDirectory);
      break;
    }
    std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) == prefix) names->emplace_back(name);
  }
  sys::closedir(dir);
  return read;
}

// What reading one record gave.
struct Read {
  enum Kind {
    kRecord,      // `files` holds what it names
    kNoRecord,    // torn, or no run's: removed without being followed
    kUnreadable,  // `failed` says why; kept
    kGone,        // removed meanwhile
  } kind;
  std::vector<RecordedFile> files{};
  Status failed{};
};

Read readRecord(int records, const std::string& name) {
  struct stat info {};
  int fd = -1;
  if (Status opened = openRegular(records, name, O_RDONLY, &info, &fd); !opened.ok()) {
    const int error = opened.error();
    if (error == ENOENT) return {Read::kGone};
    // A link, a directory, a FIFO or a device is no run's record.
    if (error == ELOOP || error == EISDIR || error == EINVAL) return {Read::kNoRecord};
    return {Read::kUnreadable, {}, opened};
  }
  Descriptor held(fd);
  if (!writtenByARun(info)) return {Read::kNoRecord};
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t got =
        sys::pread(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {Read::kUnreadable, {}, Status::fromErrno(Step::kRead)};
    // Shorter than its status said: cut by another hand, so no run's.
    if (got == 0) return {Read::kNoRecord};
    at += static_cast<size_t>(got);
  }
  std::optional<std::vector<RecordedFile>> files = decodeRecord(bytes);
  if (!files) return {Read::kNoRecord};
  return {Read::kRecord, std::move(*files)};
}

// Whether the messages of a record lie in this run's OUTMSG: named by its
// absolute path as a run records it, or by another path to the same
// directory.
class OutmsgTest {
 public:
  explicit OutmsgTest(const Spool& spool)
      : recorded_(absoluteHostPath(spool.outmsg().host).value_or("")) {
    struct stat info {};
    if (sys::fstat(spool.outmsg().fd.get(), &info) == 0) identity_ = FileIdentity::of(info);
  }

  bool holds(const std::string& directory) {
    if (directory == recorded_ || directory == last_) return true;
    const int fd = sys::open(directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    Descriptor held(fd);
    struct stat info {};
    if (sys::fstat(fd, &info) != 0 || FileIdentity::of(info) != identity_) return false;
    last_ = directory;
    return true;
  }

 private:
  const std::string recorded_;
  std::string last_;
  FileIdentity identity_{};
};

// Where records lie, how they are named and shown: those a run of the
// earlier layout left in INMSG itself first, then the work directory's.
struct RecordPlace {
  int records;
  std::string_view prefix;
  std::string shown;
};

std::vector<RecordPlace> recordPlaces(const Spool& spool) {
  std::vector<RecordPlace> places;
  if (spool.inmsg().fd.valid()) {
    places.push_back({spool.inmsg().fd.get(), kOldRecordPrefix, spool.inmsg().path});
  }
  if (spool.inmsgWork() >= 0) {
    places.push_back({spool.inmsgWork(), kRecordPrefix, spool.inmsg().path + ".loopbak/"});
  }
  return places;
}

}  // namespace

Status makeInmsgDurable(const Spool& spool) {
  // INMSG's entry of a work directory this run made is durable with it, so
  // the records made there count.
  return spool.inmsg().fd.valid() ? syncDirectory(spool.inmsg().fd.get()) : Status();
}

bool recoverLeftovers(const Spool& spool, Diagnostics& diagnostics) {
  // What a killed run delivered but had yet to delete goes first, before any
  // of it could be converted again; its records tell a published message by
  // its temporary name being gone, so those are swept only after.
  const Recovered recovered = finishRecordedDeletions(spool, diagnostics);
  // OUTMSG as the closing lines name it, without its separator.
  std::string outmsg = spool.outmsg().path;
  if (size_t end = outmsg.find_last_not_of("/\\"); end != std::string::npos) outmsg.resize(end + 1);
  if (recovered.messages > 0) {
    diagnostics.aboutRunInfo(outmsg + ": " + std::to_string(recovered.messages) +
                             (recovered.messages == 1 ? " message" : " messages") +
                             " delivered by a run that did not end " +
                             (recovered.messages == 1 ? "was" : "were") + " removed from OUTMSG");
  }
  if (recovered.attachments > 0) {
    diagnostics.aboutRunInfo(outmsg + ": " + std::to_string(recovered.attachments) +
                             (recovered.attachments == 1 ? " attached file" : " attached files") +
                             " of messages delivered by a run that did not end " +
                             (recovered.attachments == 1 ? "was" : "were") +
                             " removed from where the messages named " +
                             (recovered.attachments == 1 ? "it" : "them"));
  }
  if (recovered.unreadable) return false;
  removeLeftovers(spool.inmsgWork());
  if (spool.parcelWork() != spool.inmsgWork()) removeLeftovers(spool.parcelWork());
  // A run of the earlier layout staged its files in INMSG and parcel
  // themselves.
  removeLeftovers(spool.inmsg().fd.get(), kOldTempPrefix);
  removeLeftovers(spool.parcel().fd.get(), kOldTempPrefix);
  return true;
}

Recovered finishRecordedDeletions(const Spool& spool, Diagnostics& diagnostics) {
  Recovered recovered;
  if (!spool.inmsg().fd.valid() || !spool.outmsg().fd.valid()) return recovered;
  OutmsgTest inOutmsg(spool);
  std::vector<Loaded> batch;
  size_t batchFiles = 0;
  for (const RecordPlace& place : recordPlaces(spool)) {
    const std::string& shown = place.shown;
    std::vector<std::string> names;
    if (Status listed = recordNames(place.records, place.prefix, &names); !listed.ok()) {
      diagnostics.runFailure(shown + ": read the records of pending deletions: " +
                             listed.errorText() + kNothingConverted);
      recovered.unreadable = true;
      continue;
    }
    for (std::string& name : names) {
      Read read = readRecord(place.records, name);
      if (read.kind == Read::kGone) continue;
      if (read.kind == Read::kUnreadable) {
        // Its messages may have been delivered, and which they are is not
        // known: none may be delivered again, nor deleted on a guess.
        diagnostics.runFailure(shown + name + ": " + std::string(read.failed.stepText()) + ": " +
                               read.failed.errorText() + kNothingConverted);
        recovered.unreadable = true;
        continue;
      }
      if (read.kind == Read::kNoRecord) {
        sys::unlinkat(place.records, name.c_str(), 0);
        continue;
      }
      if (std::string fault = recordFault(read.files); !fault.empty()) {
        diagnostics.runFailure(shown + name + ": a record of pending deletions that names " +
                               fault + ": removed, not followed");
        sys::unlinkat(place.records, name.c_str(), 0);
        continue;
      }
      const bool ours = std::all_of(
          read.files.begin(), read.files.end(),
          [&](const RecordedFile& f) { return f.attachment || inOutmsg.holds(f.directory); });
      if (!ours) {
        // Another spool's, with this INMSG: its own run finishes it.
        diagnostics.runFailure(shown + name +
                               ": a record of pending deletions that names messages outside "
                               "OUTMSG: kept, not followed");
        continue;
      }
      batchFiles += read.files.size();
      batch.push_back({place.records, std::move(name), std::move(read.files)});
      if (batchFiles >= kBatchFiles) {
        finishBatch(spool, batch, diagnostics, &recovered);
        batchFiles = 0;
      }
    }
  }
  finishBatch(spool, batch, diagnostics, &recovered);
  return recovered;
}

}  // namespace loopbak
