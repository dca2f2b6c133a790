#include "platform/system_log.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstring>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

TEST(SystemLog, RecordCarriesMailFacilityIdentAndLine) {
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
  ssize_t n = recv(listener, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buffer, n).find("loopbak["), std::string::npos);
  EXPECT_NE(std::string(buffer, n).find("]: a line"), std::string::npos);
  close(listener);
  unsetenv("LOOPBAK_SYSLOG_SOCKET");
}

}  // namespace
}  // namespace loopbak
