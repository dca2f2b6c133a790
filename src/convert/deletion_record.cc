/*
 * Keeps deletions of delivered files recoverable across runs. encodeRecord turns a list of files
 * into checksummed text, which stageRecord or writeRecord puts into the inbound message directory.
 * finishRecordedDeletions later scans that directory, decodes each record it finds and deletes the
 * named files that still match what was recorded, messages before their attachments. The record
 * itself goes last, once the directory flushes have succeeded, so an interrupted pass can be
 * repeated from it.
 */
#include "convert/deletion_record.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "platform/descriptor.h"
#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/regular_file.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

// The closing newline belongs to the header: decodeRecord cuts the header off by length and
// expects the first file's line to start right there.
constexpr std::string_view kHeader = "loopbak pending deletions 1\n";
constexpr std::string_view kEnd = "end ";
// A record names at most one group's files; anything larger is no record.
constexpr off_t kLargestRecord = 64 << 20;

// Names and paths may hold any byte but NUL; as hex they hold no separator.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  // Unsigned, because a byte above 127 in a signed char would shift to a negative index. The byte
  // 0x2f gives digits 2 and 15, written "2f".
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  // An empty string needs a visible word of its own, or two blanks would meet and the line would
  // be hard to split into fixed places.
  return out.empty() ? "-" : out;
}

std::optional<std::string> unhex(std::string_view text) {
  // Tested before the length, since the lone "-" is odd and would be refused below. Only lowercase
  // digits are accepted, the ones hex() writes.
  if (text == "-") return std::string();
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = digit(text[i]), low = digit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

// Splits a line into its words at single blanks.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t blank = line.find(' ');
    // Two blanks in a row yield an empty word, which later fails as a number or changes the word
    // count; a blank at the very end adds no word.
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

template <typename Number>
bool number(std::string_view text, Number* out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole word must be consumed, so "12x" fails, as do an empty word and a value too large for
  // the type.
  return error == std::errc() && end == text.data() + text.size();
}

std::string checksum(std::string_view bytes) {
  ContentHash hash;
  hash.add(bytes);
  return std::to_string(hash.value());
}

// Whether the file in the held directory, whose status is `info`, is still
// exactly what was delivered.
bool stillDelivered(int dirFd, const RecordedFile& file, const struct stat& info) {
  if (!S_ISREG(info.st_mode) || isReadOnlyMode(info.st_mode) || !hasStamp(info, file.stamp)) {
    return false;
  }
  // A linked file was recorded without length and hash, so its stamp alone decides; the others
  // have their content read again.
  if (file.linked) return true;
  struct stat opened {};
  int fd = -1;
  if (!openRegular(dirFd, file.name, O_RDONLY, &opened, &fd)) return false;
  Descriptor held(fd);
  std::optional<uint64_t> hash = hashOfFile(fd, static_cast<off_t>(file.length));
  // The name is looked up a second time by the open, so the opened file must be shown to be the
  // recorded one before its hash counts.
  return FileIdentity::of(opened) == file.stamp.identity && hash && *hash == file.hash;
}

// What became of one recorded file.
enum class Outcome { kDeleted, kGone, kKept };

// Deletes the file if it is still as delivered; for an outbound message
// only once its inbound file was published (its staged name is gone).
Outcome finish(const RecordedFile& file, int inmsg, std::set<std::string>* flushes) {
  // A staged name that still exists means the inbound file was not published, and the outbound
  // file must stay. An empty staged name skips this test.
  if (!file.stagedName.empty()) {
    struct stat staged {};
    if (sys::fstatat(inmsg, file.stagedName.c_str(), &staged, AT_SYMLINK_NOFOLLOW) == 0) {
      return Outcome::kKept;
    }
  }
  int dirFd = sys::open(file.directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (dirFd < 0) return Outcome::kKept;
  Descriptor held(dirFd);
  struct stat there {};
  if (sys::fstatat(dirFd, file.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing file counts as gone. Other errors leave its state unknown and report it as
    // kept, which also holds back a message's attachments.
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
  // The sync stands before the && so that one failure does not keep the remaining directories from
  // being flushed.
  for (const std::string& directory : directories) flushed = syncDirectory(directory) && flushed;
  return flushed;
}

// Finishes the files of one record: the outbound messages first, their
// deletions flushed, then the attached files of those whose message went.
// False when a flush failed.
bool finishAll(const std::vector<RecordedFile>& files, int inmsg, long* deleted) {
  std::vector<Outcome> outcomes(files.size(), Outcome::kKept);
  std::set<std::string> flushes;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].attachment) continue;
    outcomes[i] = finish(files[i], inmsg, &flushes);
    *deleted += outcomes[i] == Outcome::kDeleted;
  }
  // The message deletions must be on disk before an attachment goes; otherwise a crash could bring
  // back a message whose attachments are lost.
  if (!flushAll(flushes)) return false;
  flushes.clear();
  // Attachments belong to the nearest message before them, so the order of the record matters. In
  // O1 A1 O2 A2, with O1 gone and O2 kept, A1 is tried and A2 stays. Gone counts like deleted
  // here, which lets a repeated pass finish attachments after an earlier one removed the message.
  // An attachment ahead of any message is kept.
  Outcome message = Outcome::kKept;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i].attachment) {
      message = outcomes[i];
    } else if (message != Outcome::kKept) {
      *deleted += finish(files[i], inmsg, &flushes) == Outcome::kDeleted;
    }
  }
  return flushAll(flushes);
}

// Whether a record's file could only have been written by a run as this user.
bool writtenByARun(const struct stat& info) {
  // Write permission for group or others disqualifies the file, and the size limit bounds the
  // buffer that is allocated to read it.
  return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0 &&
         info.st_size <= kLargestRecord;
}

}  // namespace

// Each line holds the kind, three hex words, seven stamp numbers, and then either "linked" or
// length and hash. A file "a" in "/b" without a staged name starts "O 2f62 61 - ". The checksum
// covers the header and all these lines, so decodeRecord must read the same layout.
std::string encodeRecord(const std::vector<RecordedFile>& files) {
  std::string out(kHeader);
  for (const RecordedFile& f : files) {
    out.append(f.attachment ? "A " : "O ")
        .append(hex(f.directory))
        .append(" ")
        .append(hex(f.name))
        .append(" ")
        .append(hex(f.stagedName))
        .append(" ");
    for (long long value :
         {static_cast<long long>(f.stamp.identity.device),
          static_cast<long long>(f.stamp.identity.inode), static_cast<long long>(f.stamp.size),
          static_cast<long long>(f.stamp.modified.tv_sec),
          static_cast<long long>(f.stamp.modified.tv_nsec),
          static_cast<long long>(f.stamp.changed.tv_sec),
          static_cast<long long>(f.stamp.changed.tv_nsec)}) {
      out.append(std::to_string(value)).append(" ");
    }
    if (f.linked) {
      out.append("linked\n");
    } else {
      out.append(std::to_string(f.length)).append(" ").append(std::to_string(f.hash)).append("\n");
    }
  }
  const std::string sum = checksum(out);
  out.append(kEnd).append(sum).append("\n");
  return out;
}

std::optional<std::vector<RecordedFile>> decodeRecord(std::string_view bytes) {
  if (bytes.substr(0, kHeader.size()) != kHeader || bytes.empty() || bytes.back() != '\n') {
    return std::nullopt;
  }
  // The search starts before the final newline and so finds the one that ends the last body line.
  // A bare header has no earlier newline and is refused.
  const size_t last = bytes.rfind('\n', bytes.size() - 2);
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view body = bytes.substr(0, last + 1);
  std::string_view end = bytes.substr(last + 1, bytes.size() - last - 2);
  if (end.substr(0, kEnd.size()) != kEnd || end.substr(kEnd.size()) != checksum(body)) {
    return std::nullopt;
  }
  std::vector<RecordedFile> files;
  body.remove_prefix(kHeader.size());
  while (!body.empty()) {
    const size_t newline = body.find('\n');
    std::vector<std::string_view> w = words(body.substr(0, newline));
    body.remove_prefix(newline + 1);
    // Twelve words for a linked file: kind, three names, seven numbers and "linked". Thirteen when
    // length and hash stand in its place.
    if (w.size() != 12 && w.size() != 13) return std::nullopt;
    RecordedFile f;
    if (w[0] != "O" && w[0] != "A") return std::nullopt;
    f.attachment = w[0] == "A";
    std::optional<std::string> directory = unhex(w[1]), name = unhex(w[2]), staged = unhex(w[3]);
    // A slash could lead a lookup out of the directory it is made in. The staged name may be
    // empty, the file name may not.
    if (!directory || !name || !staged || name->empty() || name->find('/') != std::string::npos ||
        staged->find('/') != std::string::npos) {
      return std::nullopt;
    }
    f.directory = *directory;
    f.name = *name;
    f.stagedName = *staged;
    // With the staged name taken out, the stamp numbers sit at 3 to 9 and the ending starts at 10,
    // leaving 11 words for a linked file and 12 otherwise.
    w.erase(w.begin() + 3);
    long long device, inode, size, ms, mns, cs, cns;
    if (!number(w[3], &device) || !number(w[4], &inode) || !number(w[5], &size) ||
        !number(w[6], &ms) || !number(w[7], &mns) || !number(w[8], &cs) || !number(w[9], &cns)) {
      return std::nullopt;
    }
    f.stamp.identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    f.stamp.size = static_cast<off_t>(size);
    f.stamp.modified = {static_cast<time_t>(ms), static_cast<long>(mns)};
    f.stamp.changed = {static_cast<time_t>(cs), static_cast<long>(cns)};
    if (w.size() == 11) {
      if (w[10] != "linked") return std::nullopt;
      // The link that moved it changed its status time.
      f.linked = true;
      f.stamp.statusTimeCounts = false;
    } else if (!number(w[10], &f.length) || !number(w[11], &f.hash)) {
      return std::nullopt;
    }
    files.push_back(std::move(f));
  }
  return files;
}

// Stops short of publish(), leaving the caller to choose when the record takes its final name;
// writeRecord does so at once.
Status stageRecord(const Spool& spool, const std::string& name,
                   const std::vector<RecordedFile>& files, StagedFile& record) {
  record.keepPrivate();
  if (Status created = record.create(spool.inmsg().host + name); !created) return created;
  if (Status written = record.append(encodeRecord(files)); !written) return written;
  return record.flushBuffer();
}

Status writeRecord(const Spool& spool, const std::string& name,
                   const std::vector<RecordedFile>& files) {
  StagedFile record;
  if (Status staged = stageRecord(spool, name, files, record); !staged) return staged;
  return record.publish();
}

void removeRecord(const Spool& spool, const std::string& name) {
  if (spool.inmsg().fd.valid()) sys::unlinkat(spool.inmsg().fd.get(), name.c_str(), 0);
}

long finishRecordedDeletions(const Spool& spool) {
  long deleted = 0;
  if (!spool.inmsg().fd.valid()) return 0;
  const int inmsg = spool.inmsg().fd.get();
  // Read from a descriptor of its own: the held one's position is shared.
  int listing = sys::openat(inmsg, ".", O_RDONLY | O_DIRECTORY);
  if (listing < 0) return 0;
  DIR* dir = sys::fdopendir(listing);
  if (dir == nullptr) {
    // fdopendir takes over the descriptor only on success, when closedir releases it; after a
    // failure it must be closed here.
    sys::close(listing);
    return 0;
  }
  // The names are gathered before any record is handled, because unlinking entries during the scan
  // could affect what readdir returns.
  std::vector<std::string> names;
  while (struct dirent* entry = sys::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.substr(0, kRecordPrefix.size()) == kRecordPrefix) names.emplace_back(name);
  }
  sys::closedir(dir);
  for (const std::string& name : names) {
    struct stat info {};
    int fd = -1;
    std::optional<std::vector<RecordedFile>> files;
    if (openRegular(inmsg, name, O_RDONLY, &info, &fd)) {
      Descriptor held(fd);
      if (writtenByARun(info)) {
        std::string bytes(static_cast<size_t>(info.st_size), '\0');
        if (sys::pread(fd, bytes.data(), bytes.size(), 0) == info.st_size) {
          files = decodeRecord(bytes);
        }
      }
    }
    // A record that yielded no file list is removed without any of its files being touched.
    const bool durable = !files || finishAll(*files, inmsg, &deleted);
    // Kept when a flush failed, so that the next run tries again.
    if (durable) sys::unlinkat(inmsg, name.c_str(), 0);
  }
  return deleted;
}

}  // namespace loopbak
