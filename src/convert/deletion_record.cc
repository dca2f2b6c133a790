#include "convert/deletion_record.h"

#include <charconv>

#include "platform/sys.h"
#include "services/content_hash.h"
#include "services/staged_file.h"

namespace loopbak {
namespace {

constexpr std::string_view kHeader = "loopbak pending deletions 1\n";
constexpr std::string_view kEnd = "end ";

// Names and paths may hold any byte but NUL; as hex they hold no separator.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

std::optional<std::string> unhex(std::string_view text) {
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
    out.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return out;
}

template <typename Number>
bool number(std::string_view text, Number* out) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return error == std::errc() && end == text.data() + text.size();
}

std::string checksum(std::string_view bytes) {
  ContentHash hash;
  hash.add(bytes);
  return std::to_string(hash.value());
}

}  // namespace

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
    if (w.size() != 12 && w.size() != 13) return std::nullopt;
    RecordedFile f;
    if (w[0] != "O" && w[0] != "A") return std::nullopt;
    f.attachment = w[0] == "A";
    std::optional<std::string> directory = unhex(w[1]), name = unhex(w[2]), staged = unhex(w[3]);
    if (!directory || !name || !staged || name->empty() || name->find('/') != std::string::npos ||
        staged->find('/') != std::string::npos) {
      return std::nullopt;
    }
    f.directory = *directory;
    f.name = *name;
    f.stagedName = *staged;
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

Status stageRecord(const Spool& spool, const std::string& name,
                   const std::vector<RecordedFile>& files, StagedFile& record) {
  record.keepPrivate();
  // Made and named in INMSG's work directory, out of the BBS's sight.
  const int work = spool.inmsgWork();
  if (Status created = record.create(work, work, name); !created.ok()) return created;
  if (Status written = record.append(encodeRecord(files)); !written.ok()) return written;
  return record.flushBuffer();
}

Status writeRecord(const Spool& spool, const std::string& name,
                   const std::vector<RecordedFile>& files) {
  StagedFile record;
  if (Status staged = stageRecord(spool, name, files, record); !staged.ok()) return staged;
  return record.publish();
}

void removeRecord(const Spool& spool, const std::string& name) {
  if (spool.inmsgWork() >= 0) sys::unlinkat(spool.inmsgWork(), name.c_str(), 0);
}

}  // namespace loopbak
