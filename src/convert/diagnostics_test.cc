#include "convert/diagnostics.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace loopbak {
namespace {

TEST(Diagnostics, LinesNameThePathWhatFailedAndWhy) {
  Diagnostics diagnostics;
  diagnostics.add("out/A", "open", ENOENT);
  diagnostics.note("out/B", "attachment X not moved", "one is enough");
  EXPECT_EQ(diagnostics.lines(),
            (std::vector<std::string>{"out/A: open: No such file or directory",
                                      "out/B: attachment X not moved: one is enough"}));
  EXPECT_EQ(diagnostics.kept(), 1);
}

TEST(Diagnostics, MemoryStaysBoundedHoweverManyFail) {
  Diagnostics diagnostics;
  for (size_t i = 0; i < Diagnostics::kLimit + 5; ++i) diagnostics.add("out/M", "read", EIO);
  diagnostics.close("out/");
  ASSERT_EQ(diagnostics.lines().size(), Diagnostics::kLimit + 1);
  EXPECT_EQ(diagnostics.lines().back(), "out/: 5 more diagnostics: not listed after the first 1000");
  EXPECT_EQ(diagnostics.kept(), static_cast<long long>(Diagnostics::kLimit) + 5);
}

}  // namespace
}  // namespace loopbak
