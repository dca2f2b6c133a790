#include "platform/system_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace loopbak {
namespace {

constexpr int kMailFacility = 2;

}  // namespace

SystemLog::SystemLog() {
  const char* override = std::getenv("LOOPBAK_SYSLOG_SOCKET");
  socketPath_ = override && *override ? override : "/dev/log";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

SystemLog::~SystemLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool SystemLog::send(LogLevel level, std::string_view line) {
  if (fd_ < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  std::string record = syslogRecord(level, line, getpid(), time(nullptr));
  // Non-blocking: a daemon that is busy or absent costs the line, not the run.
  return ::sendto(fd_, record.data(), record.size(), MSG_NOSIGNAL,
                  reinterpret_cast<sockaddr*>(&address), sizeof address) ==
         static_cast<ssize_t>(record.size());
}

std::string syslogRecord(LogLevel level, std::string_view line, long pid, long long unixTime) {
  int severity = level == LogLevel::kWarning ? 4 : 6;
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
