/*
 * Checks the texts, order and counts that Diagnostics gives through its public methods. Each test
 * makes its own objects, feeds them calls as a run would, and compares lines() and kept(). The
 * cases centre on the line limit, the closing explanations, and what retract takes back or leaves.
 * Several expected lines contain the system's errno texts, so they hold only where the platform
 * words those errors the same way.
 */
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
  // ENOENT on out/A and the lock on out/C count; the note on out/B does not, because that message
  // was delivered.
  EXPECT_EQ(diagnostics.kept(), 2);
}

// The lines about the run itself come before and after the messages' and
// are listed whatever the messages' count; only the messages' are capped.
TEST(Diagnostics, MemoryStaysBoundedHoweverManyFail) {
  Diagnostics diagnostics;
  diagnostics.aboutRun("before");
  // 1005 message lines arise: 1000 are listed and 5 are only counted.
  for (size_t i = 0; i < Diagnostics::kLimit + 5; ++i) {
    diagnostics.keptWithError("out/M", "read", EIO);
  }
  diagnostics.close("out/");
  diagnostics.aboutRun("after");
  // The 3 are "before", the summary that close adds, and "after".
  ASSERT_EQ(diagnostics.lines().size(), Diagnostics::kLimit + 3);
  EXPECT_EQ(diagnostics.lines().front(), "before");
  // Index 0 is "before" and 1 to 1000 are message lines, so the summary stands at 1001.
  EXPECT_EQ(diagnostics.lines()[Diagnostics::kLimit + 1],
            "out/: 5 more diagnostics: not listed after the first 1000");
  EXPECT_EQ(diagnostics.lines().back(), "after");
  EXPECT_EQ(diagnostics.kept(), static_cast<long long>(Diagnostics::kLimit) + 5);
}

// Each message kept for a reason has its line; once the messages' lines are
// closed, one line for each reason says what every later run does and what
// the sysop can do, naming OUTMSG without its separator.
TEST(Diagnostics, DeliveredAndKeptMessagesAreExplainedOncePerReason) {
  Diagnostics one;
  // The "#" in the directory name must survive, although the explanations use that character as
  // the place for a reason.
  one.deliveredAndKept("out#1/A", "delivered, not deleted", "the file is read-only",
                       KeptFor::kReadOnly);
  one.close("out#1/");
  EXPECT_EQ(one.lines(),
            (std::vector<std::string>{
                "out#1/A: delivered, not deleted: the file is read-only",
                "out#1: 1 read-only message was delivered and stays in OUTMSG: every run "
                "delivers it again until it is made writable (chmod u+w) or removed"}));
  EXPECT_EQ(one.kept(), 1);

  // Two reasons interleave with an undelivered message, to show that the explanations are grouped
  // by reason and that C gets none.
  Diagnostics many;
  many.deliveredAndKept("C:\\OUT\\A", "delivered, not deleted", "Read-only file system",
                        KeptFor::kNotDeletable);
  many.deliveredAndKept("C:\\OUT\\B", "attachment X not moved", "No such file or directory",
                        KeptFor::kAttachmentRetry);
  many.keptWithError("C:\\OUT\\C", "read", EIO);
  many.deliveredAndKept("C:\\OUT\\D", "delivered, not deleted", "Permission denied",
                        KeptFor::kNotDeletable);
  many.deliveredAndKept("C:\\OUT\\E", "attachment Y not moved", "No such file or directory",
                        KeptFor::kAttachmentRetry);
  many.close("C:\\OUT\\");
  // Five message lines and two explanations; kReadOnly has no message here and so adds no line.
  ASSERT_EQ(many.lines().size(), 7u);
  // D's own line shows its own reason, while the explanation below quotes only A's, the first for
  // kNotDeletable.
  EXPECT_EQ(many.lines()[3], "C:\\OUT\\D: delivered, not deleted: Permission denied");
  EXPECT_EQ(many.lines()[5],
            "C:\\OUT: 2 messages were delivered and stay in OUTMSG, which refuses deletions "
            "(Read-only file system): every run delivers them again until OUTMSG is mounted "
            "read-write or the run's user may write to it");
  EXPECT_EQ(many.lines()[6],
            "C:\\OUT: 2 messages were delivered with a notice and stay in OUTMSG to try their "
            "attachments again: every run delivers them again until their attachments can be "
            "moved or the messages are removed from OUTMSG");
  // A, B, D and E were delivered and kept, and C was left undelivered.
  EXPECT_EQ(many.kept(), 5);

  // The explanation is given once: a second close adds nothing.
  many.close("C:\\OUT\\");
  EXPECT_EQ(many.lines().size(), 7u);
}

// A file passed again takes back only what its earlier, undelivered pass said.
TEST(Diagnostics, RetractTakesBackAnUndeliveredMessagesLinesOnly) {
  Diagnostics diagnostics;
  // This text begins just as a message line for out/A would, yet it belongs to the run and must
  // outlast the retraction of out/A.
  diagnostics.aboutRun("out/A: about the run");
  diagnostics.keptWithReason("out/A", "open", "another process holds it locked");
  // out/A is a prefix of this path, so matching by prefix would take this line back too.
  diagnostics.keptWithError("out/AB", "open", EIO);
  diagnostics.keptAfterDelivery("out/B", "delete", "the file changed while it was converted");
  diagnostics.deliveredWithNote("out/C", "attached file X left in place", "it lies in OUTMSG");
  diagnostics.keptAfterDelivery("out/D", "delete", EACCES);
  // A, AB, B and D stay in OUTMSG; C has only a note.
  ASSERT_EQ(diagnostics.kept(), 4);

  EXPECT_TRUE(diagnostics.retract("out/A"));
  EXPECT_EQ(diagnostics.kept(), 3);
  EXPECT_FALSE(diagnostics.retract("out/B"))
      << "delivered already: passing it again delivers twice";
  EXPECT_FALSE(diagnostics.retract("out/D"));
  EXPECT_TRUE(diagnostics.retract("out/C")) << "delivered and gone: a new file of that name";
  EXPECT_TRUE(diagnostics.retract("out/E")) << "never seen";
  // Of the five calls only the one for out/A lowered the count, from 4 to 3; the others return
  // true or false without touching it.
  EXPECT_EQ(diagnostics.kept(), 3);
  EXPECT_EQ(diagnostics.lines(),
            (std::vector<std::string>{"out/A: about the run", "out/AB: open: Input/output error",
                                      "out/B: delete: the file changed while it was converted",
                                      "out/C: attached file X left in place: it lies in OUTMSG",
                                      "out/D: delete: Permission denied"}));
}

// What the run did with a message is kept by its exact path: "out/K" is
// not "out/K:L", and a line beyond the limit is taken back as well as a
// listed one, so that the count of kept messages stays right.
TEST(Diagnostics, RetractGoesByTheExactPathListedOrNot) {
  Diagnostics diagnostics;
  // The finished line starts with "out/K:", so a search through the line texts would mistake it
  // for a line of out/K.
  diagnostics.keptWithReason("out/K:L", "open", "another program is writing it");
  diagnostics.keptWithReason("out/K", "open", "another program is writing it");
  diagnostics.deliveredAndKept("out/R:X", "delivered, not deleted", "the file is read-only",
                               KeptFor::kReadOnly);
  EXPECT_EQ(diagnostics.outcome("out/K:L"), Diagnostics::Outcome::kLeft);
  EXPECT_EQ(diagnostics.outcome("out/R"), Diagnostics::Outcome::kNone);
  EXPECT_EQ(diagnostics.outcome("out/R:X"), Diagnostics::Outcome::kDeliveredAndKept);
  EXPECT_TRUE(diagnostics.retract("out/K"));
  EXPECT_TRUE(diagnostics.retract("out/R")) << "never seen: out/R:X is another message";
  EXPECT_FALSE(diagnostics.retract("out/R:X"));
  // Three were kept and only out/K was taken back, which leaves out/K:L and out/R:X.
  EXPECT_EQ(diagnostics.kept(), 2);
  EXPECT_EQ(diagnostics.lines(),
            (std::vector<std::string>{"out/K:L: open: another program is writing it",
                                      "out/R:X: delivered, not deleted: the file is read-only"}));

  Diagnostics full;
  // A different path each time, unlike the earlier limit test, so that single messages can be
  // retracted from a full list.
  for (size_t i = 0; i < Diagnostics::kLimit; ++i) {
    full.keptWithError("out/M" + std::to_string(i), "read", EIO);
  }
  // The list is full, so this message and the next leave no line, only an unlisted count of 2.
  full.keptWithError("out/LATE", "read", EIO);
  full.keptWithError("out/LAST", "read", EIO);
  EXPECT_EQ(full.kept(), static_cast<long long>(Diagnostics::kLimit) + 2);
  // No line goes, but the unlisted count falls from 2 to 1 and kept from 1002 to 1001.
  EXPECT_TRUE(full.retract("out/LATE"));
  // A listed message: its line goes, leaving 999, and kept falls to 1000, while the unlisted count
  // stays 1. out/LAST is not listed afterwards in the freed place.
  EXPECT_TRUE(full.retract("out/M7"));
  EXPECT_EQ(full.kept(), static_cast<long long>(Diagnostics::kLimit));
  full.close("out/");
  // The 999 remaining message lines and the summary make 1000 again.
  EXPECT_EQ(full.lines().size(), Diagnostics::kLimit);
  EXPECT_EQ(full.lines().back(), "out/: 1 more diagnostics: not listed after the first 1000");
}

}  // namespace
}  // namespace loopbak
