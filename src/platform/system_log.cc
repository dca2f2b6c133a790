#include "platform/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace loopbak {
namespace {

constexpr int kMailFacility = 2;

}  // namespace

SystemLog::SystemLog() {
  const char* override = std::getenv("LOOPBAK_SYSLOG_SOCKET");
  std::string path = override && *override ? override : "/dev/log";
  address_.sun_family = AF_UNIX;
  addressFits_ = path.size() < sizeof address_.sun_path;
  if (addressFits_) std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

SystemLog::~SystemLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool SystemLog::send(LogLevel level, std::string_view line) {
  if (fd_ < 0 || !addressFits_) return false;
  std::string record = syslogRecord(level, line, getpid(), time(nullptr));
  // Non-blocking: a daemon that is busy or absent costs the line, not the run.
  return ::sendto(fd_, record.data(), record.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address_),
                  sizeof address_) == static_cast<ssize_t>(record.size());
}

bool SystemLog::sendWithoutMemory(const char* line) noexcept {
  if (fd_ < 0 || !addressFits_) return false;
  char record[256];
  int length = std::snprintf(record, sizeof record, "<%d>loopbak[%ld]: %s", kMailFacility * 8 + 3,
                             static_cast<long>(getpid()), line);
  if (length < 0) return false;
  size_t size = std::min(static_cast<size_t>(length), sizeof record - 1);
  return ::sendto(fd_, record, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address_),
                  sizeof address_) == static_cast<ssize_t>(size);
}

std::string syslogRecord(LogLevel level, std::string_view line, long pid, long long unixTime) {
  int severity = level == LogLevel::kError ? 3 : level == LogLevel::kWarning ? 4 : 6;
  time_t when = static_cast<time_t>(unixTime);
  tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  std::string record = "<";
  record.append(std::to_string(kMailFacility * 8 + severity)).append(">").append(stamp);
  record.append(" loopbak[").append(std::to_string(pid)).append("]: ").append(line);
  return record;
}

}  // namespace loopbak
