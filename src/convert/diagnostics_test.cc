#include "convert/diagnostics.h"

#include <gtest/gtest.h>
#include <cerrno>

namespace loopbak {
namespace {

TEST(Diagnostics, LinesNameThePathWhatFailedAndWhy) {
  Diagnostics diagnostics;
  diagnostics.aboutRun("in/: lock: Function not implemented");
  diagnostics.keptWithError("out/A", "open", ENOENT);
  diagnostics.keptWithReason("out/C", "open", "another process holds it locked");
  diagnostics.deliveredWithNote("out/B", "attachment X not moved", "one is enough");
  EXPECT_EQ(diagnostics.lines(),
            (std::vector<std::string>{"in/: lock: Function not implemented",
                                      "out/A: open: No such file or directory",
                                      "out/C: open: another process holds it locked",
                                      "out/B: attachment X not moved: one is enough"}));
  EXPECT_EQ(diagnostics.kept(), 2);
}

// The lines about the run itself come before and after the messages' and
// are listed whatever the messages' count; only the messages' are capped.
TEST(Diagnostics, MemoryStaysBoundedHoweverManyFail) {
  Diagnostics diagnostics;
  diagnostics.aboutRun("before");
  for (size_t i = 0; i < Diagnostics::kLimit + 5; ++i) {
    diagnostics.keptWithError("out/M", "read", EIO);
  }
  diagnostics.close("out/");
  diagnostics.aboutRun("after");
  ASSERT_EQ(diagnostics.lines().size(), Diagnostics::kLimit + 3);
  EXPECT_EQ(diagnostics.lines().front(), "before");
  EXPECT_EQ(diagnostics.lines()[Diagnostics::kLimit + 1],
            "out/: 5 more diagnostics: not listed after the first 1000");
  EXPECT_EQ(diagnostics.lines().back(), "after");
  EXPECT_EQ(diagnostics.kept(), static_cast<long long>(Diagnostics::kLimit) + 5);
}

}  // namespace
}  // namespace loopbak
