/*
 * Checks the console's rules for characters, cursor moves, scrolling, frames and colours, and
 * which calls it passes to its renderer. Tests that look at renderer calls use a
 * RecordingRenderer, whose calls list keeps the names in order and whose changes counter follows
 * the change reports; several others use a bare grid. The usual start is 14 on 1 over 80 by 25
 * cells, so 0x1E marks a cell that kept its colour. Tests often switch to other current colours
 * before the step they check, so that keeping a cell's colour and using the current one give
 * different bytes.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/recording_renderer.h"
#include "support/scoped_temp_dir.h"
#include "support/screen_rows.h"

namespace loopbak {
namespace {

using testing::RecordingRenderer;
using testing::rowColours;
using testing::rowText;

// Pads an expected row to the full width, so that a comparison covers the blank cells as well.
std::string spaces(int n) { return std::string(n, ' '); }

// One byte through the character rules, as the program's own texts take them.
void writeByte(Console& console, uint8_t byte) {
  // The text is built with an explicit length of 1, so that byte 0 reaches print as a character
  // and not as the end of an empty text.
  console.print(std::string(1, static_cast<char>(byte)));
}

// A console on a recording renderer, yellow on blue like LOOPBAK's working screen.
struct PaintedConsole {
  // The renderer must be declared before the console: members are built in this order and
  // destroyed in reverse, and the console keeps a pointer to it.
  RecordingRenderer renderer;
  Console console{renderer};
  PaintedConsole() { console.clearScreen(14, 1); }
};

TEST(ConsoleTest, StartsFromTheRendererWithTheInitialColours) {
  RecordingRenderer renderer;
  // These values have to be set before the console is built, because its constructor reads size,
  // kind and start cursor from the renderer.
  renderer.columnsValue = 40;
  renderer.rowsValue = 50;
  renderer.kindValue = DisplayKind::kMonochrome;
  renderer.start = Position{12, 7};
  Console console(renderer);
  EXPECT_EQ(console.grid().columns, 40);
  EXPECT_EQ(console.grid().rows, 50);
  EXPECT_EQ(console.kind(), DisplayKind::kMonochrome);
  EXPECT_EQ(console.cursor(), (Position{12, 7}));
  EXPECT_EQ(console.foreground(), 7);
  EXPECT_EQ(console.background(), 0);
  EXPECT_EQ(console.blink(), 0);
  EXPECT_FALSE(console.cursorHidden());

  // White on black: the usage text goes to where the user's cursor was.
  console.print("U");
  EXPECT_EQ(console.grid().at(12, 7), (Cell{'U', 0x07}));
}

TEST(ConsoleTest, StartCursorOutsideTheScreenIsBroughtOntoIt) {
  RecordingRenderer renderer;
  renderer.start = Position{200, 99};
  Console console(renderer);
  // The constructor clamps to the last row. This differs from locate, which puts a row that is too
  // large on row 24.
  EXPECT_EQ(console.cursor(), (Position{80, 25}));
}

TEST(ConsoleTest, CharacterTakesTheCurrentColourByteAndMovesOn) {
  struct Case {
    int foreground, background, blink;
    uint8_t colour;
  };
  // The byte is background * 16, foreground and blink combined by OR. 14 on 1 is 0x1E, and blink
  // 128 makes it 0x9E; 14 on 9 gives the same 0x9E, because 9 * 16 already contains 128.
  const Case cases[] = {
      {14, 1, 0, 0x1E},   {14, 1, 128, 0x9E},
      {12, 0, 0, 0x0C},   {14, 9, 0, 0x9E},  // a background of 8 or more sets the blink bit
      {15, 7, 128, 0xFF},
  };
  for (const Case& c : cases) {
    Console console(80, 25, DisplayKind::kColour);
    console.setForeground(c.foreground);
    console.setBackground(c.background);
    console.setBlink(c.blink);
    console.print("A");
    EXPECT_EQ(console.grid().at(1, 1), (Cell{'A', c.colour}))
        << c.foreground << "/" << c.background;
    EXPECT_EQ(console.cursor(), (Position{2, 1}));
  }
}

TEST(ConsoleTest, OtherControlBytesShowAsGlyphs) {
  Console console(80, 25, DisplayKind::kColour);
  console.setForeground(10);
  // Bytes 0, 7, 8, 9, 10 and 13 are left out, as they have rules of their own. The nine bytes here
  // fill nine cells, so the cursor ends in column 10.
  for (uint8_t byte : {1, 6, 11, 12, 14, 27, 31, 127, 255}) writeByte(console, byte);
  EXPECT_EQ(rowText(console.grid(), 1).substr(0, 10), "\x01\x06\x0B\x0C\x0E\x1B\x1F\x7F\xFF ");
  // Column 6 holds byte 27, in foreground 10 on background 0.
  EXPECT_EQ(console.grid().at(6, 1).colour, 0x0A);
  EXPECT_EQ(console.cursor(), (Position{10, 1}));
}

TEST(ConsoleTest, ZeroCarriageReturnLineFeedAndBackspaceMoveOnlyTheCursor) {
  struct Case {
    Position from;
    uint8_t byte;
    Position to;
  };
  // Backspace stops at column 1 and does not go to the row above. The line feed starts on row 24
  // at the lowest, since from row 25 it would scroll and change the grid.
  const Case cases[] = {
      {{30, 5}, 0, {30, 5}},    {{30, 5}, 13, {1, 5}}, {{30, 5}, 10, {30, 6}},
      {{30, 5}, 8, {29, 5}},    {{1, 5}, 8, {1, 5}},   {{80, 25}, 13, {1, 25}},
      {{80, 24}, 10, {80, 25}}, {{30, 5}, 7, {30, 5}},
  };
  for (const Case& c : cases) {
    PaintedConsole p;
    p.console.locate(c.from.column, c.from.row);
    // A copy, taken after locate, so the comparison below sees only what the byte itself did.
    const Grid before = p.console.grid();
    writeByte(p.console, c.byte);
    EXPECT_EQ(p.console.cursor(), c.to) << int(c.byte);
    EXPECT_EQ(p.console.grid().cells, before.cells) << int(c.byte);
  }
}

TEST(ConsoleTest, BellGoesToTheRenderer) {
  PaintedConsole p;
  writeByte(p.console, 7);
  p.console.printRaw("\a");
  // The bell takes up no cell, so x and y end up side by side.
  p.console.print("x\ay");
  EXPECT_EQ(std::count(p.renderer.calls.begin(), p.renderer.calls.end(), "bell"), 3);
  EXPECT_EQ(rowText(p.console.grid(), 1).substr(0, 3), "xy ");
}

TEST(ConsoleTest, DataTextShowsEveryControlByteAsAGlyphInPlace) {
  // A name that would forge a screen line and ring the bell, through the teletype rules.
  const std::string name("a\rFAKE\n\b\t\a\x1b\x9b\x00z", 14);
  PaintedConsole p;
  p.console.locate(22, 9);
  p.console.setForeground(15);
  p.console.printData(name);
  EXPECT_EQ(rowText(p.console.grid(), 9).substr(21, name.size()), name);
  // Index 34 is column 35, where the final z stands: the 14 bytes filled columns 22 to 35, in 15
  // on 1.
  EXPECT_EQ(rowColours(p.console.grid(), 9)[21 + 13], 0x1F);
  EXPECT_EQ(rowText(p.console.grid(), 10), spaces(80));
  EXPECT_EQ(p.console.cursor(), (Position{22 + 14, 9}));
  EXPECT_EQ(std::count(p.renderer.calls.begin(), p.renderer.calls.end(), "bell"), 0);
}

TEST(ConsoleTest, CharacterInTheLastColumnWrapsToTheNextRow) {
  PaintedConsole p;
  p.console.locate(80, 3);
  p.console.print("Z");
  EXPECT_EQ(p.console.grid().at(80, 3).ch, 'Z');
  // The wrap happens as soon as the last column is written, not when the next character arrives.
  EXPECT_EQ(p.console.cursor(), (Position{1, 4}));
}

TEST(ConsoleTest, WritingPastTheLastCellScrollsTheScreenUp) {
  // Each case writes on the last row so that the screen moves up exactly once. The shared checks
  // then find the second row on row 1 and the old row 25 on row 24.
  struct Case {
    const char* name;
    std::function<void(Console&)> write;  // on row 25, yellow on blue
    std::string row24;
    std::string row25;
    uint8_t row25Colour;  // the colour of the cell under the cursor when the screen moved
    Position cursor;
  };
  const Case cases[] = {
      {"a character in the last cell",
       [](Console& console) {
         console.locate(1, 25);
         console.setForeground(12);
         console.setBackground(4);
         // This leaves 0x4C in column 1 of row 25. Writing the last cell returns the cursor to
         // column 1 before the scroll, so the new row takes this colour and not the 0x1E of the
         // exclamation mark.
         console.printData("bottom");
         console.setForeground(14);
         console.setBackground(1);
         console.locate(80, 25);
         console.print("!");
       },
       "bottom" + spaces(73) + "!",
       spaces(80),
       0x4C,
       {1, 25}},
      {"a line feed on the last row",
       [](Console& console) {
         console.locate(1, 25);
         console.printData("last");
         console.locate(10, 25);
         console.setBackground(2);
         console.print("#");
         console.locate(10, 25);
         // A line feed keeps the column, so the colour comes from the # in column 10: 14 on 2, or
         // 0x2E.
         writeByte(console, 10);
       },
       "last     #" + spaces(70),
       spaces(80),
       0x2E,
       {10, 25}},
      {"raw bytes wrap like characters",
       [](Console& console) {
         console.locate(79, 25);
         // The first two bytes fill columns 79 and 80. That wraps and scrolls, and z then lands in
         // column 1 of the new last row.
         console.printRaw("xyz");
       },
       spaces(78) + "xy",
       "z" + spaces(79),
       0x1E,
       {2, 25}},
      {"clearing through the last column",
       [](Console& console) {
         console.locate(1, 25);
         console.printData("All files processed.");
         // The text ends in column 20, so 60 spaces follow from column 21. The last one fills
         // column 80 and so scrolls the screen.
         console.clearToColumn(80);
       },
       "All files processed." + spaces(60),
       spaces(80),
       0x1E,
       {1, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PaintedConsole p;
    p.console.printData("first row");
    p.console.locate(1, 2);
    p.console.printData("second row");
    c.write(p.console);
    const Grid& grid = p.console.grid();
    EXPECT_EQ(rowText(grid, 1), "second row" + spaces(70));
    EXPECT_EQ(rowText(grid, 24), c.row24);
    // Rows that move up take their colours with them; only the new bottom row gets the colour
    // under the cursor.
    EXPECT_EQ(grid.at(80, 24).colour, 0x1E);
    EXPECT_EQ(rowText(grid, 25), c.row25);
    EXPECT_EQ(rowColours(grid, 25), std::vector<uint8_t>(80, c.row25Colour));
    EXPECT_EQ(p.console.cursor(), c.cursor);
  }
}

TEST(ConsoleTest, TabWritesSpacesToTheNextStopKeepingCellColours) {
  struct Case {
    int from;
    Position to;
  };
  // Stops are at 9, 17 and so on. Column 8 is one space short of a stop, while column 9 already
  // stands on one and goes on to 17. From 75 the tab writes six spaces, fills the row and wraps.
  const Case cases[] = {{1, {9, 3}}, {8, {9, 3}}, {9, {17, 3}}, {75, {1, 4}}, {80, {1, 4}}};
  for (const Case& c : cases) {
    PaintedConsole p;
    Console& console = p.console;
    console.locate(1, 3);
    console.printData(std::string(80, 'x'));
    console.locate(c.from, 3);
    console.setForeground(12);
    console.setBackground(0);
    writeByte(console, 9);
    EXPECT_EQ(console.cursor(), c.to) << c.from;
    // After a wrap the whole rest of the row was passed, so the end is one beyond column 80.
    const int end = c.to.row == 3 ? c.to.column : 81;
    for (int column = 1; column <= 80; ++column) {
      const bool passed = column >= c.from && column < end;
      // The current colours are 12 on 0, so a tab that used them would leave 0x0C instead of 0x1E.
      EXPECT_EQ(console.grid().at(column, 3), (Cell{uint8_t(passed ? ' ' : 'x'), 0x1E}))
          << "from " << c.from << " column " << column;
    }
  }
}

TEST(ConsoleTest, PrintRawKeepsTheColourTheCellHad) {
  PaintedConsole p;
  Console& console = p.console;
  console.setForeground(12);
  console.setBackground(0);
  console.locate(1, 5);
  console.printRaw("ab\tc\r\nd\x1b");
  const Grid& grid = console.grid();
  // In raw output the tab is a glyph in column 3, not a jump, so c follows in column 4. The
  // carriage return and line feed still move the cursor.
  EXPECT_EQ(rowText(grid, 5).substr(0, 5), "ab\tc ");
  EXPECT_EQ(rowText(grid, 6).substr(0, 3), "d\x1b ");
  for (int column = 1; column <= 4; ++column) EXPECT_EQ(grid.at(column, 5).colour, 0x1E);
  EXPECT_EQ(grid.at(2, 6).colour, 0x1E);
  EXPECT_EQ(console.cursor(), (Position{3, 6}));
}

TEST(ConsoleTest, ClearScreenBlanksInItsColoursAndMakesThemTheDefaults) {
  for (DisplayKind kind : {DisplayKind::kColour, DisplayKind::kMonochrome}) {
    Console console(80, 25, kind);
    console.locate(40, 12);
    console.printData("old text");
    console.setBlink(128);
    console.setReverseNote(true);
    console.clearScreen(14, 1);
    // Blink is 128 at this point, yet the blanks are 0x1E, because clearScreen builds their colour
    // from foreground and background alone.
    for (const Cell& cell : console.grid().cells) ASSERT_EQ(cell, (Cell{' ', 0x1E}));
    EXPECT_EQ(console.cursor(), (Position{1, 1}));
    EXPECT_EQ(console.foreground(), 14);
    EXPECT_EQ(console.background(), 1);
    EXPECT_EQ(console.defaultForeground(), 14);
    EXPECT_EQ(console.defaultBackground(), 1);
    // Blink and the reverse note are not its business.
    EXPECT_EQ(console.blink(), 128);
    EXPECT_TRUE(console.reverseNote());

    console.setForeground(12);
    console.setBackground(0);
    console.resetColours();
    EXPECT_EQ(console.foreground(), 14);
    EXPECT_EQ(console.background(), 1);
    EXPECT_EQ(console.blink(), 0);
    EXPECT_FALSE(console.reverseNote());
  }
}

TEST(ConsoleTest, LoopbakFrameMatchesTheGoldenScreen) {
  PaintedConsole p;
  Console& console = p.console;
  // These differ from the frame's colours, so the checks at the end can tell that drawFrame put
  // them back.
  console.setForeground(7);
  console.setBackground(0);
  console.drawFrame(1, 1, 80, 3, kSingleLine, 14, 1);
  EXPECT_EQ(testing::screenText(console.grid(), 1, 4),
            testing::fixture("screens/single_frame.txt"));
  for (int row = 1; row <= 3; ++row) {
    EXPECT_EQ(rowColours(console.grid(), row), std::vector<uint8_t>(80, 0x1E));
  }
  // The cursor stands after the bottom-right corner: the next row, column 1.
  EXPECT_EQ(console.cursor(), (Position{1, 4}));
  EXPECT_EQ(console.foreground(), 7);
  EXPECT_EQ(console.background(), 0);
}

TEST(ConsoleTest, DoubleFrameBlanksItsInsideAndLeavesTheRestAlone) {
  // Only kSingleLine selects the single border, so 0 and 7 draw the same frame as kDoubleLine.
  for (int style : {kDoubleLine, 0, 7}) {
    PaintedConsole p;
    Console& console = p.console;
    for (int row = 1; row <= 10; ++row) {
      console.locate(1, row);
      console.printData(std::string(30, '.'));
    }
    console.setBlink(128);
    // The frame covers columns 4 to 9 and rows 3 to 6. Its last corner is at (9, 6), which leaves
    // the cursor at (10, 6).
    console.drawFrame(4, 3, 6, 4, style, 15, 4);
    EXPECT_EQ(testing::screenText(console.grid(), 1, 8),
              testing::fixture("screens/double_frame.txt"))
        << style;
    const Grid& grid = console.grid();
    // 15 on 4 is 0x4F, and the blink bit 0x80 makes it 0xCF.
    EXPECT_EQ(grid.at(4, 3).colour, 0xCF);  // border: frame colours with blink
    EXPECT_EQ(grid.at(5, 4).colour, 0x4F);  // inside: blanked without blink
    EXPECT_EQ(grid.at(3, 3).colour, 0x1E);
    EXPECT_TRUE(grid.at(9, 6).frame);
    EXPECT_FALSE(grid.at(5, 4).frame);
    EXPECT_FALSE(grid.at(3, 3).frame);
    EXPECT_EQ(console.cursor(), (Position{10, 6}));
    EXPECT_EQ(console.foreground(), 14);
    EXPECT_EQ(console.background(), 1);
    EXPECT_EQ(console.blink(), 128);
  }
}

TEST(ConsoleTest, MonochromeFrameTurnsBlueForegroundsIntoIntensities) {
  struct Case {
    DisplayKind kind;
    int foreground;
    uint8_t colour;
  };
  // On monochrome 1 becomes 7 and 9 becomes 15, while 14 and 4 pass through. The background stays
  // 1, so its high digit is the same in every row.
  const Case cases[] = {
      {DisplayKind::kMonochrome, 1, 0x17},  {DisplayKind::kMonochrome, 9, 0x1F},
      {DisplayKind::kMonochrome, 14, 0x1E}, {DisplayKind::kMonochrome, 4, 0x14},
      {DisplayKind::kColour, 1, 0x11},      {DisplayKind::kColour, 9, 0x19},
  };
  for (const Case& c : cases) {
    Console console(80, 25, c.kind);
    console.drawFrame(1, 1, 80, 3, kSingleLine, c.foreground, 1);
    EXPECT_EQ(console.grid().at(1, 1).colour, c.colour) << c.foreground;
    // A border cell and an inside cell are both checked, because drawFrame colours them in
    // separate steps.
    EXPECT_EQ(console.grid().at(40, 2).colour, c.colour) << c.foreground;
  }
}

TEST(ConsoleTest, WrittenCellLosesTheFrameMark) {
  PaintedConsole p;
  Console& console = p.console;
  console.drawFrame(1, 1, 80, 3, kSingleLine, 14, 1);
  console.locate(1, 2);
  console.printData("\xB3");
  console.locate(80, 2);
  console.printRaw("\xB3");
  // put stores the mark with every byte it writes, and only drawFrame passes true. Text over a
  // border therefore clears the mark in that one cell, whichever byte it writes.
  EXPECT_FALSE(console.grid().at(1, 2).frame);
  EXPECT_FALSE(console.grid().at(80, 2).frame);
  EXPECT_TRUE(console.grid().at(1, 3).frame);
}

TEST(ConsoleTest, LocateBringsPositionsOntoTheScreen) {
  struct Case {
    int column, row;
    Position at;
  };
  // A column that is too large goes to the last one, but a row that is too large goes to 24, not
  // 25. Values below 1 become 1.
  const Case cases[] = {
      {1, 1, {1, 1}},     {80, 25, {80, 25}}, {81, 5, {80, 5}},   {200, 5, {80, 5}},
      {10, 26, {10, 24}}, {10, 99, {10, 24}}, {81, 26, {80, 24}}, {0, 0, {1, 1}},
  };
  for (const Case& c : cases) {
    Console console(80, 25, DisplayKind::kColour);
    console.locate(c.column, c.row);
    EXPECT_EQ(console.cursor(), c.at) << c.column << "," << c.row;
  }
}

TEST(ConsoleTest, ClearToColumnWritesSpacesInTheCurrentColours) {
  struct Case {
    int from, target;
    int written;  // spaces from `from` on
    Position after;
  };
  // The count includes both ends: 80 - 21 + 1 = 60. In the last case the target is first cut to
  // 80, which gives 80 - 70 + 1 = 11.
  const Case cases[] = {
      {21, 80, 60, {1, 10}},  // through the last column: the cursor goes to the next row
      {80, 80, 0, {80, 9}},   // already there: nothing
      {50, 20, 0, {50, 9}},   // beyond: nothing
      {1, 10, 10, {11, 9}},
      {79, 80, 1, {80, 9}},  // one short: one space, the target column keeps its text
      {9, 10, 1, {10, 9}},
      {70, 200, 11, {1, 10}},  // a column beyond the screen is its last column
  };
  for (const Case& c : cases) {
    PaintedConsole p;
    Console& console = p.console;
    console.locate(1, 9);
    console.printData(std::string(80, 'x'));
    console.locate(1, 10);
    // Text on the row below shows that a wrap moves the cursor there without writing anything.
    console.printData("next");
    console.setForeground(12);
    console.setBackground(0);
    console.locate(c.from, 9);
    console.clearToColumn(c.target);
    EXPECT_EQ(console.cursor(), c.after) << c.from << "->" << c.target;
    for (int column = 1; column <= 80; ++column) {
      const bool cleared = column >= c.from && column < c.from + c.written;
      EXPECT_EQ(console.grid().at(column, 9), cleared ? (Cell{' ', 0x0C}) : (Cell{'x', 0x1E}))
          << c.from << "->" << c.target << " column " << column;
    }
    EXPECT_EQ(rowText(console.grid(), 10).substr(0, 5), "next ");
  }
}

TEST(ConsoleTest, SecondHideChangesNothingAndRestoreShowsTheCursor) {
  RecordingRenderer renderer;
  Console console(renderer);
  console.hideCursor();
  console.hideCursor();
  EXPECT_TRUE(console.cursorHidden());
  console.restoreCursor();
  EXPECT_FALSE(console.cursorHidden());
  console.restoreCursor();  // never hidden again: the shape from the start
  // The second hide is not passed on, but restoreCursor reaches the renderer both times, even when
  // the cursor is already visible.
  EXPECT_EQ(renderer.calls, (std::vector<std::string>{"hide", "show", "show"}));
}

TEST(ConsoleTest, ScreenCopyGoesToTheRendererAndKeepsGridAndCursor) {
  PaintedConsole p;
  Console& console = p.console;
  console.saveScreen();
  console.locate(1, 10);
  console.printData("last line");
  const Grid before = console.grid();
  console.restoreScreen();
  console.restoreCursor();
  EXPECT_EQ(p.renderer.calls, (std::vector<std::string>{"save", "restore", "show"}));
  // restoreScreen is a matter for the renderer alone; the console's own cells and cursor must come
  // through unchanged.
  EXPECT_EQ(console.grid().cells, before.cells);
  EXPECT_EQ(console.cursor(), (Position{10, 10}));
}

TEST(ConsoleTest, FlushAndFinishHandTheGridOver) {
  PaintedConsole p;
  p.console.locate(5, 6);
  // Counted after locate, which reports a change of its own, so the increase below comes from
  // printData.
  const int changesBefore = p.renderer.changes;
  p.console.printData("hi");
  EXPECT_GT(p.renderer.changes, changesBefore);
  EXPECT_EQ(p.renderer.lastCursor, (Position{7, 6}));
  p.console.flush();
  p.console.finish();
  // finish flushes before it ends the run, which is why the second flush appears without a
  // separate call.
  EXPECT_EQ(p.renderer.calls, (std::vector<std::string>{"flush", "flush", "finish"}));
}

TEST(ConsoleTest, PrintDataWritesMarkupAndReferencesAsTheyStand) {
  PaintedConsole p;
  Console& console = p.console;
  console.printData("C:\\<red>~<x>%1%%f");
  EXPECT_EQ(rowText(console.grid(), 1).substr(0, 18), "C:\\<red>~<x>%1%%f ");
  // Column 5 is inside the bracketed word. Had it been read as a tag, the text after it would have
  // moved left and turned red.
  EXPECT_EQ(console.grid().at(5, 1).colour, 0x1E);
  EXPECT_EQ(console.foreground(), 14);
}

}  // namespace
}  // namespace loopbak
