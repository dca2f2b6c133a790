// The record of what a committed group still has to delete: its bytes and
// its file in INMSG's work directory. It is written before the group's commit and made
// durable by the same flush, so a run killed or cut off by a power loss
// after the commit leaves a list of the outbound messages and attached files
// it delivered; the next run's recovery (convert/recovery.h) deletes each one
// that is still exactly what was delivered, and nothing is delivered twice.
// The run keeps the record (convert/pending_deletions.h) until its deletions
// are durable, and then removes it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/spool.h"
#include "platform/lasting_identity.h"
#include "platform/status.h"
#include "services/file_ops.h"

namespace loopbak {

// Records are named thus in INMSG's work directory, which no BBS looks
// into; not a temporary name, so the start-up sweep of a killed run's
// temporary files leaves them.
inline constexpr std::string_view kRecordPrefix = ".loopbak.pending-";

// A record names at most one group's files: each message and its attached
// file (a group holds at most 512 messages).
inline constexpr size_t kMostRecordedFiles = 2 * 512;

// What a record's hashes are of: XXH3 in what a run writes (format 3), the
// older ContentHash in the records of formats 1 and 2, which are still read.
enum class RecordHash { kXxh3, kOlder };

// One file to delete.
struct RecordedFile {
  std::string directory;  // absolute host path of its directory, ending with "/"
  std::string name;
  FileStamp stamp;
  // What still names it after a reboot has numbered the devices anew (none
  // in a record of the earlier format).
  LastingIdentity lasting{};
  // It is what was delivered only while its first `length` bytes hash to
  // `hash`, by `hashedWith` (an attached file records none: its stamp
  // tells); a file moved by a link is its parcel copy, whatever it holds.
  bool linked = false;
  uint64_t length = 0;
  uint64_t hash = 0;
  RecordHash hashedWith = RecordHash::kXxh3;
  // An outbound message: the temporary name of its inbound file, in the
  // directory that holds the record (INMSG's work directory).
  // While that name stands the message was not published, and its source
  // is not deleted.
  std::string stagedName{};
  // An attached file belongs to the outbound message listed before it; it
  // goes only when that message's source went (now or before), and only
  // after the deletions of the messages are durable.
  bool attachment = false;
};

// The record's bytes, and the files they name; nothing for bytes that are
// torn, cut short or not a record. A record is written in format 3 (XXH3
// for the hashes of the files and for its own checksum; every file's
// `hashedWith` is kXxh3). Records of the earlier formats are read too (2:
// the older hash; 1: that and no lasting identities), so that a spool
// upgraded with a killed run's records left is finished.
std::string encodeRecord(const std::vector<RecordedFile>& files);
std::optional<std::vector<RecordedFile>> decodeRecord(std::string_view bytes);

// The most bytes a record can hold: kMostRecordedFiles of the longest lines.
size_t largestRecord();

// Why the files a record names are not what a run could have written, so
// that the record is not followed: too many, a directory that is not
// absolute or too long for a path, a name that is no single entry, an
// attached file that follows no message; empty when none of these.
std::string recordFault(const std::vector<RecordedFile>& files);

// The files of a record, handed one at a time to `add` in their order, so
// that a group's record is written without holding an entry for each of its
// messages at once.
using RecordedFiles = std::function<void(const std::function<void(const RecordedFile&)>& add)>;

// Stages a record named `name` (kRecordPrefix and a suffix) in `record`,
// private to the run's user; its bytes become durable with the group's data
// flush, its name with the work directory's flush once it is published.
Status stageRecord(const Spool& spool, const std::string& name, const RecordedFiles& files,
                   StagedFile& record);

// Stages and publishes a record at once; its name is durable with the work
// directory's next flush.
Status writeRecord(const Spool& spool, const std::string& name, const RecordedFiles& files);
Status writeRecord(const Spool& spool, const std::string& name,
                   const std::vector<RecordedFile>& files);

// Removes a record from INMSG's work directory.
void removeRecord(const Spool& spool, const std::string& name);

}  // namespace loopbak
