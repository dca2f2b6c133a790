/*
 * Checks the usage text byte for byte against a stored fixture, which must change with the table.
 */
#include "driver/usage.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

TEST(Usage, EighteenPlainLinesAndExitCodeOne) {
  std::ostringstream out;
  EXPECT_EQ(showUsage(out), 1);
  EXPECT_EQ(out.str(), testing::fixture("usage.txt"));
}

}  // namespace
}  // namespace loopbak
