/*
 * Runs texts with tags through Console::print and checks three results: the current colours, the
 * colour byte and character left in the grid, and the cursor. The consoles here have no renderer,
 * so what a test sees is the console's own state. Most tests first call clearScreen(14, 1), which
 * also sets the default colours, so an untouched cell reads 0x1E, that is 1 * 16 + 14. Tags change
 * state that outlasts a single print, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "console/console.h"
#include "support/screen_rows.h"

namespace loopbak {
namespace {

using testing::rowText;

// One row of the palette table: a text made up of tags alone, the colours set before it is
// printed, and those expected afterwards.
struct TagCase {
  const char* text;
  DisplayKind kind;
  int foreground, background;  // before
  int wantForeground, wantBackground;
};

TEST(ColourMarkupTest, TagsSetColoursByThePaletteOfTheDisplay) {
  constexpr DisplayKind kC = DisplayKind::kColour;
  constexpr DisplayKind kM = DisplayKind::kMonochrome;
  // On monochrome, blue, green, brown and gray become 7 and the bright colours 15, while underline
  // gives foreground 1. Bold raises the present foreground by 8 where that bit is still clear: 1
  // becomes 9, 7 becomes 15, and 14 stays 14.
  const TagCase cases[] = {
      {"<black>", kC, 14, 1, 0, 1},         {"<black>", kM, 14, 1, 0, 1},
      {"<blue>", kC, 14, 1, 1, 1},          {"<blue>", kM, 14, 1, 7, 1},
      {"<green>", kC, 14, 1, 2, 1},         {"<green>", kM, 14, 1, 7, 1},
      {"<cyan>", kC, 14, 1, 3, 1},          {"<red>", kC, 14, 1, 4, 1},
      {"<magenta>", kC, 14, 1, 5, 1},       {"<brown>", kC, 14, 1, 6, 1},
      {"<brown>", kM, 14, 1, 7, 1},         {"<white>", kC, 14, 1, 7, 1},
      {"<gray>", kC, 14, 1, 8, 1},          {"<gray>", kM, 14, 1, 7, 1},
      {"<bright blue>", kC, 14, 1, 9, 1},   {"<bright green>", kC, 14, 1, 10, 1},
      {"<bright cyan>", kC, 14, 1, 11, 1},  {"<bright red>", kC, 14, 1, 12, 1},
      {"<bright red>", kM, 14, 1, 15, 1},   {"<bright magenta>", kC, 14, 1, 13, 1},
      {"<yellow>", kC, 7, 0, 14, 0},        {"<yellow>", kM, 7, 0, 15, 0},
      {"<bright white>", kC, 14, 1, 15, 1}, {"<bright blue>", kM, 14, 1, 15, 1},
      {"<highlight>", kC, 14, 1, 15, 0},    {"<highlight>", kM, 2, 3, 15, 0},
      {"<bold>", kC, 14, 1, 14, 1},         {"<blue><bold>", kC, 14, 1, 9, 1},
      {"<bold>", kM, 7, 0, 15, 0},          {"<underline>", kC, 14, 1, 14, 1},
      {"<underline>", kM, 14, 1, 1, 1},     {"<underline>", kM, 7, 0, 1, 1},
      {"<BRIGHT RED>", kC, 14, 1, 12, 1},   {"<Green>", kC, 14, 1, 2, 1},
      {"<red><normal>", kC, 14, 1, 14, 1},
  };
  for (const TagCase& c : cases) {
    Console console(80, 25, c.kind);
    // The defaults become 14 on 1 here. The setters below change only the current colours, so the
    // normal tag goes back to 14 whatever a row starts with.
    console.clearScreen(14, 1);
    console.setForeground(c.foreground);
    console.setBackground(c.background);
    console.print(c.text);
    EXPECT_EQ(console.foreground(), c.wantForeground) << c.text;
    EXPECT_EQ(console.background(), c.wantBackground) << c.text;
    // A tag takes up no cell, so the cursor must still be in the corner.
    EXPECT_EQ(console.cursor(), (Position{1, 1})) << c.text << " wrote something";
  }
}

TEST(ColourMarkupTest, TaggedTextIsWrittenInTheNewColours) {
  Console console(80, 25, DisplayKind::kColour);
  console.clearScreen(14, 1);
  console.print("Path check... <green>passed");
  const Grid& grid = console.grid();
  EXPECT_EQ(rowText(grid, 1).substr(0, 21), "Path check... passed ");
  // The text before the tag fills columns 1 to 14 and keeps yellow on blue; column 13 is its last
  // dot. The word after it fills columns 15 to 20 in 2 on 1, which is 0x12.
  EXPECT_EQ(grid.at(13, 1).colour, 0x1E);
  for (int column = 15; column <= 20; ++column) EXPECT_EQ(grid.at(column, 1).colour, 0x12);
}

TEST(ColourMarkupTest, BlinkSetsTheBlinkBitAndNormalEndsIt) {
  Console console(80, 25, DisplayKind::kColour);
  console.clearScreen(14, 1);
  console.print("<red><blink>A<normal>B");
  // 0x94 is background 1 * 16, foreground 4 and the blink bit 128 combined. The normal tag has to
  // drop both the red and the blink, or B would not be 0x1E.
  EXPECT_EQ(console.grid().at(1, 1), (Cell{'A', 0x94}));
  EXPECT_EQ(console.grid().at(2, 1), (Cell{'B', 0x1E}));
  EXPECT_EQ(console.blink(), 0);
}

TEST(ColourMarkupTest, WhatIsNotATagIsWrittenAsText) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"<bright  red>x", "<bright  red>x"},  // two spaces inside
      {"< red>x", "< red>x"},                // a leading space
      {"<>x", "<>x"},                        // the empty name
      {"<purple>x", "<purple>x"},
      {"a<red", "a<red"},      // no ">" after it
      {"a<", "a<"},            // "<" ends the text
      {"<<red>x", "<<red>x"},  // the name begins with "<"
      {"~<red>x", "<red>x"},   // "~<" is a literal "<"
      // Only "~<" is an escape; any other "~" is text.
      {"a~~b", "a~~b"},
      {"a~", "a~"},
      {"~~<red>", "~<red>"},
      {"a~b", "a~b"},
      {"a>b", "a>b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Console console(80, 25, DisplayKind::kColour);
    console.clearScreen(14, 1);
    console.print(c.text);
    const std::string shown(c.shown);
    // The expected text is padded to the full 80 columns, so a stray character anywhere in the row
    // fails too.
    EXPECT_EQ(rowText(console.grid(), 1), shown + std::string(80 - shown.size(), ' ')) << c.text;
    // An unchanged foreground shows that the red inside these texts was not taken as a tag.
    EXPECT_EQ(console.foreground(), 14) << c.text;
    EXPECT_EQ(console.cursor(), (Position{int(shown.size()) + 1, 1})) << c.text;
  }
}

TEST(ColourMarkupTest, UnknownTagGoesOnWithTheTagThatFollows) {
  Console console(80, 25, DisplayKind::kColour);
  console.clearScreen(14, 1);
  console.print("<purple><red>x");
  EXPECT_EQ(rowText(console.grid(), 1).substr(0, 10), "<purple>x ");
  // The unknown tag stands as text in columns 1 to 8, and the tag behind it still works, so x in
  // column 9 is 4 on 1, 0x14.
  EXPECT_EQ(console.grid().at(9, 1).colour, 0x14);

  // The byte after an unknown "<" is plain, and the scan goes on right after it.
  console.resetColours();
  console.print("<~<red>y");
  EXPECT_EQ(rowText(console.grid(), 1).substr(0, 13), "<purple>x<~y ");
  // Columns 10 and 11 hold the two plain characters, still in the default colours. The red tag
  // after them is read as a tag, so y in column 12 is 0x14.
  EXPECT_EQ(console.grid().at(10, 1).colour, 0x1E);
  EXPECT_EQ(console.grid().at(12, 1).colour, 0x14);
}

TEST(ColourMarkupTest, TagHoldsAcrossPrintsUntilResetColours) {
  Console console(80, 25, DisplayKind::kColour);
  console.clearScreen(14, 1);
  console.locate(1, 5);
  console.print("<bright red>Your OUTMSG directory ");
  // printData reads no markup but uses the current colours, so the bracketed name appears as it
  // stands and in bright red like the text around it.
  console.printData("C:\\<MAIL>");
  console.print(" does not exist.");
  console.printRaw("\r\n");
  console.resetColours();
  console.print("next");
  const Grid& grid = console.grid();
  const std::string line = "Your OUTMSG directory C:\\<MAIL> does not exist.";
  EXPECT_EQ(rowText(grid, 5).substr(0, line.size()), line);
  // 12 on 1 is 0x1C, expected across the parts written by print, printData and print again.
  for (size_t i = 0; i < line.size(); ++i) ASSERT_EQ(grid.at(int(i) + 1, 5).colour, 0x1C) << i;
  EXPECT_EQ(grid.at(1, 6), (Cell{'n', 0x1E}));
}

TEST(ColourMarkupTest, ReverseSwapsWhiteOnBlackAndKeepsOtherForegrounds) {
  {
    Console console(80, 25, DisplayKind::kColour);
    console.print("<reverse>x");
    // Here 7 on 0 is swapped to 0 on 7, which gives 0x70 and sets the reverse note.
    EXPECT_EQ(console.grid().at(1, 1), (Cell{'x', 0x70}));
    EXPECT_TRUE(console.reverseNote());
    EXPECT_EQ(console.defaultBackground(), 0);
    console.resetColours();
    EXPECT_EQ(console.foreground(), 7);
    EXPECT_EQ(console.background(), 0);
    EXPECT_FALSE(console.reverseNote());
  }
  {
    Console console(80, 25, DisplayKind::kColour);
    console.clearScreen(14, 1);
    console.print("<reverse>x");
    // With 14 on 1 only the background changes to 7. The foreground stays 14, giving 0x7E, and no
    // note is set.
    EXPECT_EQ(console.grid().at(1, 1), (Cell{'x', 0x7E}));
    EXPECT_FALSE(console.reverseNote());
    console.resetColours();
    EXPECT_EQ(console.foreground(), 14);
    EXPECT_EQ(console.background(), 1);
  }
}

TEST(ColourMarkupTest, ReverseNoteTurnsWhiteBackToBlackAtTheNextPrint) {
  for (DisplayKind kind : {DisplayKind::kColour, DisplayKind::kMonochrome}) {
    Console console(80, 25, kind);
    console.print("<reverse><white>a");
    // Within the same print the white tag still wins, so the cell is 7 on 7. The note acts when
    // the next print starts and turns foreground 7 into 0, hence 0x70 for b.
    EXPECT_EQ(console.grid().at(1, 1), (Cell{'a', 0x77}));
    console.print("b");
    EXPECT_EQ(console.grid().at(2, 1), (Cell{'b', 0x70}));
    // An empty text writes nothing but still takes that step.
    console.print("<white>");
    console.print("");
    EXPECT_EQ(console.foreground(), 0);
    EXPECT_EQ(console.cursor(), (Position{3, 1}));
  }
}

TEST(ColourMarkupTest, LineBreakInsideATextKeepsTheColours) {
  Console console(80, 25, DisplayKind::kColour);
  console.clearScreen(14, 1);
  console.locate(30, 3);
  console.print("<red>one\r\ntwo");
  // The carriage return and line feed go from row 3 to column 1 of row 4 without touching the
  // colours, so t is still 4 on 1.
  EXPECT_EQ(console.grid().at(1, 4), (Cell{'t', 0x14}));
  EXPECT_EQ(console.cursor(), (Position{4, 4}));
}

}  // namespace
}  // namespace loopbak
