/*
 * Checks the text that a final grid turns into: which bytes are blanked, replaced or kept, and how
 * rows are trimmed. Most cases paint through Console, so they also cover how it marks border
 * cells; the others fill a Grid directly.
 */
#include "console/transcript.h"

#include <gtest/gtest.h>

#include "console/console.h"
#include "support/scoped_temp_dir.h"
#include "support/screen_rows.h"

namespace loopbak {
namespace {

// LOOPBAK's working screen after a normal run, painted through the console.
Console finishedScreen() {
  Console console(80, 25, DisplayKind::kColour);
  console.clearScreen(14, 1);
  console.drawFrame(1, 1, 80, 3, kSingleLine, 14, 1);
  console.locate(8, 2);
  console.print("LOOPBAK v1.0 - a routine for MBBS to make MHS working without a network");
  console.locate(1, 5);
  console.print("Path check... <green>passed");
  console.printRaw("\r\n");
  console.resetColours();
  console.locate(1, 7);
  console.print("  3 file(s) processed");
  console.locate(1, 9);
  console.print("All files processed.");
  console.clearToColumn(80);
  return console;
}

TEST(TranscriptTest, FinalScreenMatchesTheGoldenTranscript) {
  EXPECT_EQ(transcript(finishedScreen().grid()), testing::fixture("screens/finished_run.txt"));
}

TEST(TranscriptTest, BlankScreenGivesNothing) { EXPECT_EQ(transcript(Grid(80, 25)), ""); }

// Borders are told by the cell's frame mark, not by its byte: the drawn box vanishes, while equal
// bytes printed as data survive.
TEST(TranscriptTest, FrameBytesInsideDataAreKept) {
  Console console(80, 25, DisplayKind::kColour);
  console.drawFrame(1, 1, 40, 3, kDoubleLine, 15, 1);
  console.locate(3, 2);
  // UTF-8 "Jú ├ĳ": continuation bytes BA and B3, and C4 B3 lead-and-continuation, all frame bytes.
  console.printData("J\xC3\xBA \xE2\x94\x9C\xC4\xB3");
  console.locate(2, 10);
  console.printData("\xC4\xC4 \xB3");
  EXPECT_EQ(transcript(console.grid()),
            "J\xC3\xBA \xE2\x94\x9C\xC4\xB3\n"
            "\xC4\xC4 \xB3\n");
}

TEST(TranscriptTest, ControlBytesAreShownAsQuestionMarks) {
  Console console(80, 25, DisplayKind::kColour);
  console.locate(5, 4);
  console.printData("a\x1b[2Jb\x7f\x01");
  console.printRaw("\t");
  EXPECT_EQ(transcript(console.grid()), "a?[2Jb???\n");
}

TEST(TranscriptTest, C1ControlsRawOrAsUtf8AreShownAsQuestionMarks) {
  struct Case {
    std::string data;
    std::string shown;
  };
  // One question mark replaces each byte, so C2 9B gives two. The 80 and 9B inside E2 80 9B are
  // continuation bytes of a whole character and stay. Literals are split before "2J" because a hex
  // escape would take in the 2 as another digit.
  const Case cases[] = {
      {"Z\x9b"
       "2J",
       "Z?2J"},
      {"Z\xc2\x9b"
       "2J",
       "Z??2J"},
      {"\xc2\x85\x80\x9f", "????"},
      {"caf\xc3\xa9 \xe2\x80\x9b \xc2\xa0 \xe9", "caf\xc3\xa9 \xe2\x80\x9b \xc2\xa0 \xe9"},
  };
  for (const Case& c : cases) {
    Console console(80, 25, DisplayKind::kColour);
    console.locate(1, 9);
    console.printData(c.data);
    EXPECT_EQ(transcript(console.grid()), c.shown + "\n") << c.shown;
  }
}

// Cells are set out of order, yet row 1 comes first. Columns 3 to 5 stay as three blanks between a
// and b, the outer blanks go, and the empty row 2 leaves no line.
TEST(TranscriptTest, RowsKeepTheirInnerBlanksAndOrder) {
  Grid grid(10, 3);
  grid.at(3, 3).ch = 'z';
  grid.at(2, 1).ch = 'a';
  grid.at(6, 1).ch = 'b';
  EXPECT_EQ(transcript(grid), "a   b\nz\n");
}

}  // namespace
}  // namespace loopbak
