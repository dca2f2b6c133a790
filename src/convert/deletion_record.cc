/*
 * Turns a list of recorded files into a checksummed text record and back, and writes or removes
 * such records in the spool's INMSG work directory. encodeRecordLines() produces the text for both
 * encodeRecord() and stageRecord(), so the bytes are the same in memory and on disk.
 * decodeRecord() reads three formats and gives up the whole record at the first thing out of
 * place. It checks form only; recordFault() judges the directories, names and order of a list.
 * writeRecord() stages and publishes in one go, while a caller of stageRecord() has still to
 * publish.
 */
#include "convert/deletion_record.h"

#include <charconv>
#include <climits>

#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

// Format 3 hashes with XXH3; format 2 with the older ContentHash; format 1,
// the earliest, also gave no lasting identities. All three headers are of
// one length.
constexpr std::string_view kHeader = "loopbak pending deletions 3\n";
constexpr std::string_view kOlderHashHeader = "loopbak pending deletions 2\n";
constexpr std::string_view kEarliestHeader = "loopbak pending deletions 1\n";
// decodeRecord() cuts kHeader.size() bytes off the front whichever format it has, so a header of
// another length would not match or would shift the lines after it.
static_assert(kHeader.size() == kOlderHashHeader.size() &&
              kHeader.size() == kEarliestHeader.size());
constexpr std::string_view kEnd = "end ";
// The words of a line that moved a file by a link (one fewer than a line
// with a length and a hash), in each format.
constexpr size_t kLinkedWords = 15;
// Format 1 lacks three words, the file system and the two of the birth time: 15 - 3 = 12.
constexpr size_t kEarlierLinkedWords = 12;

// Names and paths may hold any byte but NUL; as hex they hold no separator.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  // "a/" becomes "612f". An empty string becomes "-", which is no hex digit and so cannot be taken
  // for a byte.
  return out.empty() ? "-" : out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text == "-") return std::string();
  if (text.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) {
    // Capitals are refused along with everything else that hex() does not write.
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
  // Two blanks in a row give an empty word, but a blank at the very end gives none: "a  b " splits
  // into "a", "" and "b".
  std::vector<std::string_view> out;
  while (!line.empty()) {
    size_t blank = line.find(' ');
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

template <typename Number>
bool number(std::string_view text, Number* out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // The whole word must be used up: from_chars stops without an error at the x of "12x", and only
  // the comparison of `end` catches it. An empty word or a value too large for Number comes back
  // as an error.
  return error == std::errc() && end == text.data() + text.size();
}

std::string checksum(std::string_view bytes, RecordHash with) {
  if (with == RecordHash::kXxh3) return std::to_string(fastHashOf(bytes));
  ContentHash hash;
  hash.add(bytes);
  return std::to_string(hash.value());
}

}  // namespace

namespace {

// The files of `files`, one at a time.
RecordedFiles everyFileOf(const std::vector<RecordedFile>& files) {
  // The function returned holds a reference, so `files` must outlive it.
  return [&files](const std::function<void(const RecordedFile&)>& add) {
    for (const RecordedFile& f : files) add(f);
  };
}

// Hands the record of `files` to `put` a line at a time, its checksum last,
// so that writing it holds one line, never the whole record: a record's size
// grows with its names and paths.
template <typename Put>
void encodeRecordLines(const RecordedFiles& files, Put put) {
  // XXH3 taken as the lines go equals the checksum() of their bytes.
  FastHash sum;
  auto body = [&](std::string_view bytes) {
    sum.add(bytes);
    put(bytes);
  };
  body(kHeader);
  std::string line;
  // hashedWith is not written: under kHeader, decodeRecord() marks each file as hashed with XXH3,
  // so a file given here with a hash must have been hashed that way.
  files([&](const RecordedFile& f) {
    line.assign(f.attachment ? "A " : "O ")
        .append(hex(f.directory))
        .append(" ")
        .append(hex(f.name))
        .append(" ")
        .append(hex(f.stagedName))
        .append(" ");
    line.append(std::to_string(static_cast<unsigned long long>(f.stamp.identity.device)))
        .append(" ")
        .append(std::to_string(static_cast<unsigned long long>(f.stamp.identity.inode)))
        .append(" ")
        .append(std::to_string(f.lasting.fileSystem))
        .append(" ");
    if (f.lasting.born) {
      line.append(std::to_string(static_cast<long long>(f.lasting.birth.tv_sec)))
          .append(" ")
          .append(std::to_string(static_cast<long long>(f.lasting.birth.tv_nsec)))
          .append(" ");
    } else {
      // Two dashes fill the places of the two birth words, so the word count stays the same with
      // or without a birth time.
      line.append("- - ");
    }
    for (long long value :
         {static_cast<long long>(f.stamp.size), static_cast<long long>(f.stamp.modified.tv_sec),
          static_cast<long long>(f.stamp.modified.tv_nsec),
          static_cast<long long>(f.stamp.changed.tv_sec),
          static_cast<long long>(f.stamp.changed.tv_nsec)}) {
      line.append(std::to_string(value)).append(" ");
    }
    if (f.linked) {
      line.append("linked\n");
    } else {
      line.append(std::to_string(f.length)).append(" ").append(std::to_string(f.hash)).append("\n");
    }
    body(line);
  });
  // The end line goes to put() and not through body(), so the sum covers the header and the file
  // lines but not itself, just as decodeRecord() checks it.
  line.assign(kEnd).append(std::to_string(sum.value())).append("\n");
  put(line);
}

}  // namespace

std::string encodeRecord(const std::vector<RecordedFile>& files) {
  std::string out;
  encodeRecordLines(everyFileOf(files), [&](std::string_view bytes) { out.append(bytes); });
  return out;
}

std::optional<std::vector<RecordedFile>> decodeRecord(std::string_view bytes) {
  const std::string_view header = bytes.substr(0, kHeader.size());
  const bool earlier = header == kEarliestHeader;
  const RecordHash with = header == kHeader ? RecordHash::kXxh3 : RecordHash::kOlder;
  // Input shorter than a header matches none of the three, so back() is not reached when `bytes`
  // is empty.
  if ((header != kHeader && header != kOlderHashHeader && !earlier) || bytes.back() != '\n') {
    return std::nullopt;
  }
  // The search starts before the final newline and finds the one that ends the line above, which
  // is where the end line begins. A header alone has no such newline and is refused.
  const size_t last = bytes.rfind('\n', bytes.size() - 2);
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view body = bytes.substr(0, last + 1);
  std::string_view end = bytes.substr(last + 1, bytes.size() - last - 2);
  if (end.substr(0, kEnd.size()) != kEnd || end.substr(kEnd.size()) != checksum(body, with)) {
    return std::nullopt;
  }
  const size_t linkedWords = earlier ? kEarlierLinkedWords : kLinkedWords;
  std::vector<RecordedFile> files;
  body.remove_prefix(kHeader.size());
  while (!body.empty()) {
    if (files.size() == kMostRecordedFiles) return std::nullopt;
    // There is a newline to find as long as body is not empty: it was cut just after one, and each
    // turn removes one whole line.
    const size_t newline = body.find('\n');
    std::vector<std::string_view> w = words(body.substr(0, newline));
    body.remove_prefix(newline + 1);
    // The indexing below relies on this count. Formats 2 and 3 take 15 words for a linked file and
    // 16 for one with a length and a hash; format 1 takes 12 or 13.
    if (w.size() != linkedWords && w.size() != linkedWords + 1) return std::nullopt;
    RecordedFile f;
    f.hashedWith = with;
    if (w[0] != "O" && w[0] != "A") return std::nullopt;
    f.attachment = w[0] == "A";
    std::optional<std::string> directory = unhex(w[1]), name = unhex(w[2]), staged = unhex(w[3]);
    if (!directory || !name || !staged) return std::nullopt;
    f.directory = std::move(*directory);
    f.name = std::move(*name);
    f.stagedName = std::move(*staged);
    size_t at = 4;
    unsigned long long device, inode;
    if (!number(w[at++], &device) || !number(w[at++], &inode)) return std::nullopt;
    f.stamp.identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    if (!earlier) {
      if (!number(w[at++], &f.lasting.fileSystem)) return std::nullopt;
      long long bs, bns;
      // Both words must be dashes or both numbers; a single dash falls through to number() and the
      // record is refused.
      if (w[at] == "-" && w[at + 1] == "-") {
        at += 2;
      } else if (number(w[at++], &bs) && number(w[at++], &bns) && bns >= 0 && bns < 1000000000) {
        f.lasting.born = true;
        f.lasting.birth = {static_cast<time_t>(bs), static_cast<long>(bns)};
      } else {
        return std::nullopt;
      }
    }
    long long size, ms, mns, cs, cns;
    if (!number(w[at++], &size) || !number(w[at++], &ms) || !number(w[at++], &mns) ||
        !number(w[at++], &cs) || !number(w[at++], &cns) || size < 0) {
      return std::nullopt;
    }
    f.stamp.size = static_cast<off_t>(size);
    f.stamp.modified = {static_cast<time_t>(ms), static_cast<long>(mns)};
    f.stamp.changed = {static_cast<time_t>(cs), static_cast<long>(cns)};
    if (w.size() == linkedWords) {
      if (w[at] != "linked") return std::nullopt;
      // The link that moved it changed its status time.
      f.linked = true;
      f.stamp.statusTimeCounts = false;
    } else if (!number(w[at], &f.length) || !number(w[at + 1], &f.hash)) {
      return std::nullopt;
    }
    files.push_back(std::move(f));
  }
  return files;
}

namespace {

// Whether `name` names one entry of a directory, as a run records it.
bool singleEntry(std::string_view name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// An upper bound, not an exact size. With a PATH_MAX of 4096 and a NAME_MAX of 255, a line is
// given 2 + 8194 + 1533 + 273 = 10002 bytes; the 21 is the 20 digits of the widest 64-bit number
// and its separator.
size_t largestRecord() {
  // Each path and name as hex, the numbers at their widest, the blanks.
  constexpr size_t kLine = 2 + 2 * (PATH_MAX + 1) + 3 * (2 * NAME_MAX + 1) + 13 * 21;
  return kHeader.size() + kMostRecordedFiles * kLine + kEnd.size() + 21;
}

// Returns the first fault found as words for a message, or an empty string when there is none.
std::string recordFault(const std::vector<RecordedFile>& files) {
  bool afterMessage = false;
  for (const RecordedFile& f : files) {
    const std::string_view directory = f.directory;
    if (directory.empty() || directory.front() != '/' || directory.back() != '/') {
      return "a directory that is not absolute";
    }
    if (directory.find('\0') != std::string_view::npos) return "a directory that holds a NUL byte";
    if (directory.size() > PATH_MAX) return "a directory too long for a path";
    if (!singleEntry(f.name) || (!f.stagedName.empty() && !singleEntry(f.stagedName))) {
      return "a name that is no single entry of its directory";
    }
    if (f.attachment && !afterMessage) return "an attached file that follows no message";
    // An attached file clears the flag, so a message takes one at most: O A O A passes, O A A
    // fails at its third file, and a list that begins with A fails at once.
    afterMessage = !f.attachment;
  }
  return {};
}

Status stageRecord(const Spool& spool, const std::string& name, const RecordedFiles& files,
                   StagedFile& record) {
  record.keepPrivate();
  // Made and named in INMSG's work directory, out of the BBS's sight.
  const int work = spool.inmsgWork();
  if (Status created = record.create(work, work, name); !created.ok()) return created;
  Status written;
  // The encoder cannot be stopped halfway, so after a failed append the remaining lines are
  // dropped and the first error is the one returned.
  encodeRecordLines(files, [&](std::string_view bytes) {
    if (written.ok()) written = record.append(bytes);
  });
  if (!written.ok()) return written;
  return record.flushBuffer();
}

Status writeRecord(const Spool& spool, const std::string& name, const RecordedFiles& files) {
  StagedFile record;
  if (Status staged = stageRecord(spool, name, files, record); !staged.ok()) return staged;
  return record.publish();
}

Status writeRecord(const Spool& spool, const std::string& name,
                   const std::vector<RecordedFile>& files) {
  return writeRecord(spool, name, everyFileOf(files));
}

void removeRecord(const Spool& spool, const std::string& name) {
  // Without a work directory there is nothing to remove. The result of unlinkat is not looked at,
  // so a record already gone counts as removed.
  if (spool.inmsgWork() >= 0) sys::unlinkat(spool.inmsgWork(), name.c_str(), 0);
}

}  // namespace loopbak
