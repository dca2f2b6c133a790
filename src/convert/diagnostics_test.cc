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

// A file passed again takes back only what its earlier, undelivered pass said.
TEST(Diagnostics, RetractTakesBackAnUndeliveredMessagesLinesOnly) {
  Diagnostics diagnostics;
  diagnostics.aboutRun("out/A: about the run");
  diagnostics.keptWithReason("out/A", "open", "another process holds it locked");
  diagnostics.keptWithError("out/AB", "open", EIO);
  diagnostics.keptAfterDelivery("out/B", "delete", "the file changed while it was converted");
  diagnostics.deliveredWithNote("out/C", "attached file X left in place", "it lies in OUTMSG");
  diagnostics.keptAfterDelivery("out/D", "delete", EACCES);
  ASSERT_EQ(diagnostics.kept(), 4);

  EXPECT_TRUE(diagnostics.retract("out/A"));
  EXPECT_EQ(diagnostics.kept(), 3);
  EXPECT_FALSE(diagnostics.retract("out/B"))
      << "delivered already: passing it again delivers twice";
  EXPECT_FALSE(diagnostics.retract("out/D"));
  EXPECT_TRUE(diagnostics.retract("out/C")) << "delivered and gone: a new file of that name";
  EXPECT_TRUE(diagnostics.retract("out/E")) << "never seen";
  EXPECT_EQ(diagnostics.kept(), 3);
  EXPECT_EQ(diagnostics.lines(),
            (std::vector<std::string>{"out/A: about the run", "out/AB: open: Input/output error",
                                      "out/B: delete: the file changed while it was converted",
                                      "out/C: attached file X left in place: it lies in OUTMSG",
                                      "out/D: delete: Permission denied"}));
}

TEST(Diagnostics, RetractTakesNothingBackOnceLinesWereOmitted) {
  Diagnostics diagnostics;
  for (size_t i = 0; i <= Diagnostics::kLimit; ++i) diagnostics.keptWithError("out/M", "read", EIO);
  EXPECT_FALSE(diagnostics.retract("out/M"));
  EXPECT_EQ(diagnostics.kept(), static_cast<long long>(Diagnostics::kLimit) + 1);
}

}  // namespace
}  // namespace loopbak
