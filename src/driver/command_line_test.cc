#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

#include "driver/run.h"
#include "driver/usage.h"

namespace loopbak {
namespace {

TEST(CommandLine, EmptyArgumentsAreNoWords) {
  std::vector<std::string> words = {"loopbak", "", "out dir", "", "in", "gw", ""};
  EXPECT_EQ(parameterWords(words), (std::vector<std::string>{"loopbak", "out dir", "in", "gw"}));
  EXPECT_EQ(countParameters(words), 4);
  EXPECT_EQ(countParameters({"loopbak", "", ""}), 1);
  EXPECT_EQ(countParameters({}), 1) << "parameter 0 always counts";
  EXPECT_EQ(countParameters({"loopbak", "a", "b", "c", "d"}), 5);
}

TEST(Usage, EighteenPlainLines) {
  std::ostringstream out;
  EXPECT_EQ(showUsage(out), 1);
  std::string expected;
  for (std::string_view line : kUsageLines) expected += std::string(line) + "\n";
  EXPECT_EQ(out.str(), expected);
  EXPECT_EQ(kUsageLines[0],
            "LOOPBAK v1.0 - a routine for MBBS to make MHS working without a network");
  EXPECT_EQ(kUsageLines[1].size(), 71u);
  EXPECT_EQ(kUsageLines[5], " LOOPBAK outmsg inmsg gtwnme");
  EXPECT_EQ(kUsageLines[17], "4  -  OUTMSG directory = INMSG direcotry");
  int empty = 0;
  for (std::string_view line : kUsageLines) empty += line.empty();
  EXPECT_EQ(empty, 5);
}

TEST(Usage, TitleLineIsSixtyCharacters) {
  EXPECT_EQ(kTitleLine.size(), 60u);
  EXPECT_EQ(kTitleLine.substr(0, 22), "L O O P B A K  v1.0   ");
  EXPECT_EQ(kTitleLine.find('<'), std::string_view::npos) << "no markup in the title";
}

}  // namespace
}  // namespace loopbak
