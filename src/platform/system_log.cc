/*
 * Writes each log line to one of two places, chosen once in the constructor: the journal stream if
 * the given descriptor proves to be it, otherwise a datagram socket aimed at the log daemon's
 * path. Both send methods test for the stream first and fall back to the socket, and they report a
 * failure only through their result. The ordinary path builds its record in a string, the other in
 * a fixed buffer on the stack.
 */
#include "platform/system_log.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/sys.h"

namespace loopbak {
namespace {

constexpr int kMailFacility = 2;

int severity(LogLevel level) {
  return level == LogLevel::kError ? 3 : level == LogLevel::kWarning ? 4 : 6;
}

// One whole record to the journal stream, without waiting for a busy journal.
bool sendToStream(int fd, const char* data, size_t size) {
  ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  // A descriptor that is no socket refuses send() with ENOTSOCK, so the record goes out by a plain
  // write.
  if (sent < 0 && errno == ENOTSOCK) sent = ::write(fd, data, size);
  // A short count is a failure too, as is -1.
  return sent == static_cast<ssize_t>(size);
}

}  // namespace

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  char end = 0;
  // The extra %c catches trailing text: "8:1234" converts two values and passes, "8:1234x"
  // converts three and "8:" one, so both are refused.
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat info {};
  return sys::fstat(fd, &info) == 0 && info.st_dev == device && info.st_ino == inode;
}

SystemLog::SystemLog(int stream) {
  if (isJournalStream(stream, std::getenv("JOURNAL_STREAM"))) {
    // fd_ stays -1 here, so the destructor leaves the caller's stream open.
    stream_ = stream;
    return;
  }
  const char* override = std::getenv("LOOPBAK_SYSLOG_SOCKET");
  std::string path = override && *override ? override : "/dev/log";
  address_.sun_family = AF_UNIX;
  // Strictly less, to leave room for the terminating zero copied below.
  addressFits_ = path.size() < sizeof address_.sun_path;
  if (addressFits_) std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

SystemLog::~SystemLog() {
  if (fd_ >= 0) sys::close(fd_);
}

bool SystemLog::send(LogLevel level, std::string_view line) {
  if (stream_ >= 0) {
    // The journal reads the level from the "<N>" in front; the unit names
    // the facility and the ident.
    // Built by appending: GCC 12 at -O3 misreads literal + string here.
    std::string record(1, '<');
    // One digit is enough, as severity() gives only 3, 4 or 6.
    record.push_back(static_cast<char>('0' + severity(level)));
    record.push_back('>');
    record.append(line).push_back('\n');
    return sendToStream(stream_, record.data(), record.size());
  }
  if (fd_ < 0 || !addressFits_) return false;
  std::string record = syslogRecord(level, line, getpid(), time(nullptr));
  // Non-blocking: a daemon that is busy or absent costs the line, not the run.
  return ::sendto(fd_, record.data(), record.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address_),
                  sizeof address_) == static_cast<ssize_t>(record.size());
}

bool SystemLog::sendWithoutMemory(const char* line) noexcept {
  char record[256];
  if (stream_ >= 0) {
    int length = std::snprintf(record, sizeof record, "<3>%s\n", line);
    if (length < 0) return false;
    // snprintf returns the length the full text needed, so a result of 300 is cut to the 255 bytes
    // the buffer holds.
    return sendToStream(stream_, record, std::min(static_cast<size_t>(length), sizeof record - 1));
  }
  if (fd_ < 0 || !addressFits_) return false;
  int length = std::snprintf(record, sizeof record, "<%d>loopbak[%ld]: %s", kMailFacility * 8 + 3,
                             static_cast<long>(getpid()), line);
  if (length < 0) return false;
  size_t size = std::min(static_cast<size_t>(length), sizeof record - 1);
  return ::sendto(fd_, record, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                  sizeof address_) == static_cast<ssize_t>(size);
}

// The number in front is facility times 8 plus severity: a warning gives 2 * 8 + 4, so "<20>".
std::string syslogRecord(LogLevel level, std::string_view line, long pid, long long unixTime) {
  time_t when = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string record = "<";
  record.append(std::to_string(kMailFacility * 8 + severity(level))).append(">").append(stamp);
  record.append(" loopbak[").append(std::to_string(pid)).append("]: ").append(line);
  return record;
}

}  // namespace loopbak
