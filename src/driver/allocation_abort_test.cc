/*
 * Runs the real ending in a forked child, since it takes the process with it. The child sends its
 * standard output and error into pipes and its log to a datagram socket, then allocates under a
 * memory limit until operator new fails. The parent drains both pipes, collects the exit code and
 * reads the log record.
 */
#include "driver/allocation_abort.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif

TEST(AllocationAbort, RefusedMemoryEndsWithCodeEightAndOneLine) {
  if (kUnderSanitizer) GTEST_SKIP() << "the address sanitizer reserves more than the limit";
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  testing::ScopedTempDir dir;
  std::string logPath = dir / "log";
  int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(logPath.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, logPath.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    setenv("LOOPBAK_SYSLOG_SOCKET", logPath.c_str(), 1);
    // Static, so the log lives until the process ends, as the installed handler needs.
    static SystemLog log;
    installAllocationAbort(&log);
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    // 256 MiB of address space, so the 16 MiB strings run out in at most sixteen rounds.
    limit.rlim_cur = 256L << 20;
    setrlimit(RLIMIT_AS, &limit);
    std::vector<std::string> hog;
    for (;;) hog.emplace_back(std::string(16 << 20, 'x'));
    _exit(99);  // never reached: memory runs out first
  }
  // The parent's write ends must go, or drain would never see the end of the pipe.
  close(out[1]);
  close(err[1]);
  auto drain = [](int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(fd);
    return text;
  };
  std::string said = drain(out[0]);
  std::string failure = drain(err[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 8);
  EXPECT_EQ(said, kAllocationMessage);
  EXPECT_EQ(said.find('\n'), std::string::npos);
  // Cron mails standard error, and a transcript sent to /dev/null says nothing.
  EXPECT_EQ(failure, "loopbak: memory refused, run aborted\n");
  char record[512];
  // The child is gone, so its record is already queued; not waiting turns a missing one into a
  // failure instead of a hang.
  ssize_t n = recv(listener, record, sizeof record, MSG_DONTWAIT);
  close(listener);
  ASSERT_GT(n, 0) << "nothing reached the system log";
  EXPECT_EQ(std::string(record, n),
            "<19>loopbak[" + std::to_string(pid) + "]: " + kAllocationFailure);
}

}  // namespace
}  // namespace loopbak
