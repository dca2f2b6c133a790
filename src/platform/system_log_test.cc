/*
 * Checks the record format, the choice between journal stream and log socket, and what reaches
 * each of them. A socket bound in a temporary directory stands in for the daemon, and a pipe for
 * the journal. The SystemLog constructor reads the environment variables that select them, so a
 * variable must be set before the log is built, and it is unset again to keep it from later tests.
 */
#include "platform/system_log.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

TEST(SystemLog, RecordCarriesMailFacilityIdentAndLine) {
  // Facility 2 times 8 plus severity 6 makes 22. The time stamp depends on the host's time zone,
  // so only the text around it is compared.
  std::string info = syslogRecord(LogLevel::kInfo, "run ended", 42, 0);
  EXPECT_EQ(info.rfind("<22>", 0), 0u) << info;
  EXPECT_NE(info.find(" loopbak[42]: run ended"), std::string::npos) << info;
  EXPECT_EQ(syslogRecord(LogLevel::kWarning, "x", 1, 0).rfind("<20>", 0), 0u);
  EXPECT_EQ(syslogRecord(LogLevel::kError, "x", 1, 0).rfind("<19>", 0), 0u);
}

TEST(SystemLog, SendsToTheSocketAndNeverBlocksWithoutOne) {
  testing::ScopedTempDir dir;
  std::string path = dir / "log";
  setenv("LOOPBAK_SYSLOG_SOCKET", path.c_str(), 1);
  {
    // Nothing is bound to the path yet, so the send fails at once.
    SystemLog log;
    EXPECT_FALSE(log.send(LogLevel::kInfo, "nobody listens"));
  }
  int listener = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  {
    SystemLog log;
    EXPECT_TRUE(log.send(LogLevel::kWarning, "a line"));
    // A full queue drops lines instead of waiting.
    for (int i = 0; i < 10000; ++i) log.send(LogLevel::kInfo, std::string(200, 'x'));
  }
  char buffer[512];
  // Datagrams come out in the order they were sent, so the first is the warning and not one of the
  // fillers.
  ssize_t n = recv(listener, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, n).find("loopbak["), std::string::npos);
  EXPECT_NE(std::string(buffer, n).find("]: a line"), std::string::npos);
  close(listener);
  unsetenv("LOOPBAK_SYSLOG_SOCKET");
}

TEST(SystemLog, JournalStreamIsToldByDeviceAndInode) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  struct stat info {};
  ASSERT_EQ(fstat(pipeEnds[1], &info), 0);
  std::string own = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
  std::string otherInode = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
  std::string otherDevice = std::to_string(info.st_dev + 1) + ":" + std::to_string(info.st_ino);
  std::string trailing = own + "x";
  struct Case {
    const char* value;
    bool is;
  };
  const Case cases[] = {{own.c_str(), true},
                        {otherInode.c_str(), false},
                        {otherDevice.c_str(), false},
                        {nullptr, false},
                        {"", false},
                        {trailing.c_str(), false},
                        {"garbage", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isJournalStream(pipeEnds[1], c.value), c.is) << (c.value ? c.value : "(unset)");
  }
  // A descriptor that fstat() refuses is no journal stream, even with a well-formed value.
  EXPECT_FALSE(isJournalStream(-1, own.c_str()));
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST(SystemLog, OnTheJournalStreamEachLineGoesThereOnceWithItsLevel) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  struct stat info {};
  ASSERT_EQ(fstat(pipeEnds[1], &info), 0);
  setenv("JOURNAL_STREAM",
         (std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino)).c_str(), 1);
  {
    SystemLog log(pipeEnds[1]);
    // The log made its choice when it was built, so the variable is no longer needed.
    unsetenv("JOURNAL_STREAM");
    ASSERT_TRUE(log.toJournalStream());
    EXPECT_TRUE(log.send(LogLevel::kInfo, "run ended"));
    EXPECT_TRUE(log.send(LogLevel::kWarning, "kept"));
    EXPECT_TRUE(log.send(LogLevel::kError, "failed"));
    EXPECT_TRUE(log.sendWithoutMemory("memory refused"));
  }
  // The log leaves this descriptor open. With the last write end closed, the read loop below meets
  // the end of the pipe instead of waiting.
  close(pipeEnds[1]);
  std::string said;
  char buffer[256];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(pipeEnds[0]);
  EXPECT_EQ(said, "<6>run ended\n<4>kept\n<3>failed\n<3>memory refused\n");
  // Elsewhere (cron, a terminal) the lines go to the log socket as before.
  SystemLog elsewhere(pipeEnds[1]);
  // The variable is unset by now, so the descriptor is refused before its status is read, and it
  // does not matter that it is closed.
  EXPECT_FALSE(elsewhere.toJournalStream());
}

}  // namespace
}  // namespace loopbak
