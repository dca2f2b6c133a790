/*
 * Checks that empty arguments vanish wherever they stand while inner blanks survive, and that the
 * count leaves out the path, even for an empty list.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

namespace loopbak {
namespace {

TEST(CommandLine, EmptyArgumentsAreNoWords) {
  std::vector<std::string> words = {"loopbak", "", "out dir", "", "in", "gw", ""};
  EXPECT_EQ(parameterWords(words), (std::vector<std::string>{"loopbak", "out dir", "in", "gw"}));
  EXPECT_EQ(countParameters(words), 3);
  EXPECT_EQ(countParameters({"loopbak", "", ""}), 0);
  EXPECT_EQ(countParameters({}), 0) << "the program's path is no parameter";
  EXPECT_EQ(countParameters({"loopbak", "a", "b", "c", "d"}), 4);
}

}  // namespace
}  // namespace loopbak
