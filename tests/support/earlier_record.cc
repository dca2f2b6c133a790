/*
 * Writes the older record formats as text: a header, a line per file, and an end line with the
 * ContentHash of all before it. Format 1 is spelled out here, while format 2 is made from
 * encodeRecord's output.
 */
#include "support/earlier_record.h"

#include <string_view>

#include "services/content_hash.h"

namespace loopbak::testing {
namespace {

// Two digits per byte, high half first, so "J" (0x4A) gives "4a". Empty input gives "-", so that
// the field does not vanish between its spaces.
std::string hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out.append({kDigits[c >> 4], kDigits[c & 15]});
  return out.empty() ? std::string("-") : out;
}

// Format 1 gave no lasting identities.
std::string firstFormatLines(const std::vector<RecordedFile>& files) {
  std::string out = "loopbak pending deletions 1\n";
  for (const RecordedFile& f : files) {
    out.append(f.attachment ? "A " : "O ")
        .append(hex(f.directory) + " " + hex(f.name) + " " + hex(f.stagedName));
    for (long long value :
         {static_cast<long long>(f.stamp.identity.device),
          static_cast<long long>(f.stamp.identity.inode), static_cast<long long>(f.stamp.size),
          static_cast<long long>(f.stamp.modified.tv_sec),
          static_cast<long long>(f.stamp.modified.tv_nsec),
          static_cast<long long>(f.stamp.changed.tv_sec),
          static_cast<long long>(f.stamp.changed.tv_nsec)}) {
      out.append(" " + std::to_string(value));
    }
    // A linked file has the word "linked" in place of its length and hash.
    out.append(f.linked ? std::string(" linked\n")
                        : " " + std::to_string(f.length) + " " + std::to_string(f.hash) + "\n");
  }
  return out;
}

// Format 2 has the lines of today's format 3 under its own header: only the
// hash differs, and the values in them are the caller's.
std::string secondFormatLines(const std::vector<RecordedFile>& files) {
  std::string out = encodeRecord(files);
  // The end line goes because its sum covers the header replaced next; earlierRecord adds a new
  // one.
  out.erase(out.rfind("end "));
  out.replace(0, out.find('\n') + 1, "loopbak pending deletions 2\n");
  return out;
}

}  // namespace

std::string earlierRecord(const std::vector<RecordedFile>& files, int format) {
  const std::string lines = format == 1 ? firstFormatLines(files) : secondFormatLines(files);
  ContentHash sum;
  sum.add(lines);
  return lines + "end " + std::to_string(sum.value()) + "\n";
}

}  // namespace loopbak::testing
