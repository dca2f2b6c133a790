#include "driver/said_before.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/descriptor.h"
#include "platform/sys.h"
#include "services/content_hash.h"

namespace loopbak {
namespace {

constexpr const char* kTemporaryName = "said.new";
// One line: 16 hexadecimal digits, a blank, the time in decimal, LF.
constexpr size_t kLongestLine = 16 + 1 + 20 + 1;

// Reads the whole file open on `fd`, at most `most` bytes; false when it is
// longer or cannot be read.
bool readAtMost(int fd, size_t most, std::string* bytes) {
  char buffer[4096];
  for (;;) {
    ssize_t got = sys::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes->append(buffer, static_cast<size_t>(got));
    if (bytes->size() > most) return false;
  }
}

}  // namespace

SaidBefore SaidBefore::read(int workFd) {
  SaidBefore said;
  if (workFd < 0) return said;
  const int fd = sys::openat(workFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return said;
  Descriptor held(fd);
  struct stat info {};
  std::string bytes;
  if (sys::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      !readAtMost(fd, kMostLines * kLongestLine, &bytes)) {
    return said;
  }
  // A line that is not of the form is dropped: at worst a line is said again.
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;
    const std::string line = bytes.substr(at, end - at);
    at = end + 1;
    uint64_t hash = 0;
    int64_t when = 0;
    int used = 0;
    if (std::sscanf(line.c_str(), "%16" SCNx64 " %" SCNd64 "%n", &hash, &when, &used) == 2 &&
        static_cast<size_t>(used) == line.size()) {
      said.saidAt_[hash] = when;
    }
  }
  return said;
}

std::vector<bool> SaidBefore::quiet(const Diagnostics& diagnostics, time_t now) const {
  const std::vector<std::string>& lines = diagnostics.lines();
  std::vector<bool> quiet(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (diagnostics.isRunFailure(i)) continue;
    auto it = saidAt_.find(fastHashOf(lines[i]));
    // A time ahead of now (a clock set back) counts as said long ago.
    quiet[i] = it != saidAt_.end() && it->second <= now && now - it->second < kQuietFor;
  }
  return quiet;
}

void SaidBefore::remember(int workFd, const Diagnostics& diagnostics,
                          const std::vector<bool>& quiet, time_t now) {
  if (workFd < 0) return;
  const std::vector<std::string>& lines = diagnostics.lines();
  std::string text;
  for (size_t i = 0; i < lines.size() && i < kMostLines; ++i) {
    if (diagnostics.isRunFailure(i)) continue;
    const uint64_t hash = fastHashOf(lines[i]);
    auto it = saidAt_.find(hash);
    const int64_t when = quiet[i] && it != saidAt_.end() ? it->second : now;
    char line[kLongestLine + 1];
    std::snprintf(line, sizeof line, "%016" PRIx64 " %" PRId64 "\n", hash, when);
    text += line;
  }
  // Nothing to remember: the file goes, so that nothing is held back later.
  if (text.empty()) {
    sys::unlinkat(workFd, kFileName, 0);
    return;
  }
  // The run holds its lock, so the temporary name is its own.
  sys::unlinkat(workFd, kTemporaryName, 0);
  const int fd = sys::openat(workFd, kTemporaryName,
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool written = true;
  for (size_t at = 0; at < text.size() && written;) {
    ssize_t put = sys::write(fd, text.data() + at, text.size() - at);
    written = put > 0;
    if (written) at += static_cast<size_t>(put);
  }
  // No flush: a memory lost to a power cut only says a line once more.
  if (sys::close(fd) != 0) written = false;
  if (!written || sys::renameat(workFd, kTemporaryName, workFd, kFileName) != 0) {
    sys::unlinkat(workFd, kTemporaryName, 0);
  }
}

}  // namespace loopbak
