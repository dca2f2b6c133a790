#include "support/dos_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

bool hasName(const std::vector<DosEntry>& entries, const std::string& pattern, bool directory) {
  return std::any_of(entries.begin(), entries.end(), [&](const DosEntry& entry) {
    return entry.directory == directory && std::regex_match(entry.name, std::regex(pattern));
  });
}

// What the fixture reports is what DOS sees: a dot file is an ordinary file
// under an 8.3 name, a long name is cut to one, a directory is listed but
// never copied by COPY *.*, and a new look sees what the host made since.
TEST(DosBox, SeesTheSpoolAsDosDoes) {
  if (std::optional<std::string> why = DosBox::unavailable()) GTEST_SKIP() << *why;
  ScopedTempDir host;
  // Under a long path, as CI's temporary directory may be.
  const std::string spool = host / (std::string(200, 'p') + "/MAIL/INMSG");
  writeFile(spool + "/MSG1", "To: @U1\r\n\r\nbody\r\n");
  writeFile(spool + "/.loopbak.lock", "");
  writeFile(spool + "/longer name.text", "12345");
  writeFile(spool + "/SUB/INNER", "not copied");
  writeFile(spool + "/.hidden/INNER", "not copied");
  DosBox dos(host / std::string(200, 'p'));

  const std::vector<DosEntry> listed = dos.dir("MAIL\\INMSG");
  EXPECT_EQ(listed.size(), 5u) << dos.lastOutput();
  EXPECT_TRUE(std::count(listed.begin(), listed.end(), DosEntry{"MSG1", false, 17}))
      << dos.lastOutput();
  EXPECT_TRUE(hasName(listed, "LOOPBA~[0-9]\\.LOC", false)) << dos.lastOutput();
  EXPECT_TRUE(hasName(listed, "LONGER~[0-9]\\.TEX", false)) << dos.lastOutput();
  EXPECT_TRUE(hasName(listed, "SUB", true)) << dos.lastOutput();
  EXPECT_TRUE(hasName(listed, "HIDDEN~[0-9]", true)) << dos.lastOutput();

  const std::map<std::string, std::string> copied = dos.copyAll("MAIL\\INMSG");
  ASSERT_EQ(copied.size(), 3u) << "the three files, no directory";
  EXPECT_EQ(copied.at("MSG1"), "To: @U1\r\n\r\nbody\r\n");
  for (const auto& [name, bytes] : copied) {
    EXPECT_TRUE(std::regex_match(name, std::regex("MSG1|LOOPBA~[0-9]\\.LOC|LONGER~[0-9]\\.TEX")))
        << name;
    EXPECT_NE(bytes, "not copied") << name;
  }

  // Each look is a new DOSBox: a file made since the last one is seen.
  writeFile(spool + "/MSG2", "x");
  EXPECT_TRUE(hasName(dos.dir("MAIL\\INMSG"), "MSG2", false)) << dos.lastOutput();
  EXPECT_TRUE(dos.dir("MAIL\\NOWHERE").empty()) << dos.lastOutput();
}

}  // namespace
}  // namespace loopbak::testing
