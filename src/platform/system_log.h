// Lines for the host's system log, mail facility, ident "loopbak". Sending
// never blocks and never fails the run: without a listening daemon the lines
// are dropped. Under a systemd unit whose standard error is the journal, the
// lines go there instead, each with its level: the journal then files them
// under the unit for certain, which a datagram from a process that has
// already ended does not get.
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
  // `stream` is the descriptor that may be the journal stream (standard error).
  explicit SystemLog(int stream = 2);
  ~SystemLog();
  SystemLog(const SystemLog&) = delete;
  SystemLog& operator=(const SystemLog&) = delete;

  // Sends one line; gives whether the socket took it.
  bool send(LogLevel level, std::string_view line);
  // Sends an error without allocating (memory may be gone), and without a
  // time stamp, which the daemon then adds.
  bool sendWithoutMemory(const char* line) noexcept;
  // Whether the lines go to the journal stream; what goes there needs no
  // second copy on standard error.
  bool toJournalStream() const { return stream_ >= 0; }

 private:
  int stream_ = -1;
  int fd_ = -1;
  sockaddr_un address_{};
  bool addressFits_ = false;
};

// Whether descriptor `fd` is the stream that systemd names in JOURNAL_STREAM
// ("DEVICE:INODE", `journalStream`, null when unset).
bool isJournalStream(int fd, const char* journalStream);

// The datagram for a line: "<PRI>Mmm dd hh:mm:ss loopbak[PID]: LINE".
std::string syslogRecord(LogLevel level, std::string_view line, long pid, long long unixTime);

}  // namespace loopbak
