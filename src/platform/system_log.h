// Lines for the host's system log, mail facility, ident "loopbak". Sending
// never blocks and never fails the run: without a listening daemon the lines
// are dropped.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>

namespace loopbak {

// How urgent a line is: a run that ends well, a message it had to leave, a
// run that failed.
enum class LogLevel { kInfo, kWarning, kError };

// One datagram per line to the log socket (/dev/log, or for tests the path
// in LOOPBAK_SYSLOG_SOCKET).
class SystemLog {
 public:
  SystemLog();
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Sends one line; gives whether the socket took it.
  bool send(LogLevel level, std::string_view line);
  // Sends an error without allocating (memory may be gone), and without a
  // time stamp, which the daemon then adds.
  bool sendWithoutMemory(const char* line) noexcept;

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  bool addressFits_ = false;
};

// The datagram for a line: "<PRI>Mmm dd hh:mm:ss loopbak[PID]: LINE".
std::string syslogRecord(LogLevel level, std::string_view line, long pid, long long unixTime);

}  // namespace loopbak
