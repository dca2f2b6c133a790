/*
 * Drives the progress screen through the events of a run and compares what it leaves behind with
 * the expected result. The Screen fixture's constructor already calls started, so each test begins
 * with the frame, title and "Path check..." painted. Text and colours are read from the console's
 * grid, bells and screen saving from the renderer's call list. Expected rows and columns are plain
 * numbers from 1, so moving a text in the layout means changing them here too.
 */
#include "console/progress_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "console/transcript.h"
#include "support/recording_renderer.h"
#include "support/screen_rows.h"

namespace loopbak {
namespace {

using testing::RecordingRenderer;
using testing::rowColours;
using testing::rowText;

// A text padded with blanks to the 80 columns of a row.
std::string padded(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

// A progress screen on a recording renderer, its working screen painted.
struct Screen {
  // Members are built in this order: the console needs the renderer and the screen keeps a
  // reference to the console, so neither may move below its user.
  RecordingRenderer renderer;
  Console console{renderer};
  ProgressScreen screen{console};
  Screen() { screen.started(); }
  std::string row(int number) const { return rowText(console.grid(), number); }
  int bells() const { return std::count(renderer.calls.begin(), renderer.calls.end(), "bell"); }
};

TEST(ProgressScreen, NormalRunPaintsEveryRowInPlace) {
  Screen s;
  s.screen.checked(true);
  s.screen.scanStarted();
  s.screen.fileStarted("out/M1");
  s.screen.linesRead(1);
  s.screen.countChanged(1);
  s.screen.finished();
  const Grid& grid = s.console.grid();
  // Built by appending: GCC 12 at -O3 misreads literal + string (its bug 105329).
  EXPECT_EQ(rowText(grid, 1), std::string("\xDA").append(78, '\xC4').append("\xBF"));
  EXPECT_EQ(rowText(grid, 2),
            std::string("\xB3").append(8, ' ').append(kTitleLine).append(10, ' ').append("\xB3"));
  EXPECT_EQ(rowText(grid, 3), std::string("\xC0").append(78, '\xC4').append("\xD9"));
  EXPECT_EQ(s.row(5), padded("Path check... passed"));
  EXPECT_EQ(s.row(7), padded("1 file(s) processed"));
  EXPECT_EQ(s.row(9), padded("All files processed."));
  EXPECT_EQ(transcript(grid), std::string(kTitleLine) +
                                  "\nPath check... passed\n1 file(s) processed\n"
                                  "All files processed.\n");
  std::vector<uint8_t> row5 = rowColours(grid, 5);
  // A colour byte has the background in its high half: 0x1E is 14 on 1. "Path check..." takes 13
  // columns and a blank follows, so "passed" starts in column 15, index 14.
  EXPECT_EQ(std::count(row5.begin(), row5.end(), 0x12), 6) << "\"passed\" alone in green";
  EXPECT_EQ(row5[14], 0x12);
  for (int row : {1, 2, 4, 7, 9, 25}) {
    std::vector<uint8_t> colours = rowColours(grid, row);
    EXPECT_EQ(std::count(colours.begin(), colours.end(), 0x1E), 80)
        << "yellow on blue, row " << row;
  }
  EXPECT_TRUE(s.console.cursorHidden());
  EXPECT_EQ(s.bells(), 0);
}

TEST(ProgressScreen, FailedChecksShowTheirLinesAndOneBell) {
  Screen s;
  // Paths are printed as data, so the escape byte, "<red>" and "%1" must land in the cells
  // unchanged.
  s.screen.failedCheck(Check::kOutmsgExists, "out\x1b[2J");
  s.screen.failedCheck(Check::kInmsgExists, "<red>in%1");
  s.screen.failedCheck(Check::kDirectoriesDiffer, "never shown");
  s.screen.checked(false);
  EXPECT_EQ(s.row(5), padded("Path check..."));
  EXPECT_EQ(s.row(7), padded(" Your OUTMSG directory out\x1b[2J does not exist."));
  EXPECT_EQ(s.row(9), padded(" Your INMSG  directory <red>in%1 does not exist."));
  EXPECT_EQ(s.row(11), padded(" OUTMSG is = INMSG!"));
  for (int row : {7, 9, 11}) {
    EXPECT_EQ(rowColours(s.console.grid(), row)[0], 0x1E) << row;
    EXPECT_EQ(rowColours(s.console.grid(), row)[1], 0x1C)
        << "bright red from column 2, row " << row;
  }
  EXPECT_EQ(rowColours(s.console.grid(), 7)[30], 0x1C) << "the path is red too";
  EXPECT_EQ(s.bells(), 1);
  EXPECT_EQ(s.console.foreground(), 14) << "the default colours after each line";
}

TEST(ProgressScreen, CountShowsTheLastNumberWithoutTheRestOfALongerOne) {
  struct Case {
    std::vector<long long> counts;
    std::string shown;
  };
  // scanStarted already shows 0, so {0} paints nothing more. In {0, 12, 3} the text shrinks from
  // 20 columns to 19, and the old "d" in column 20 must be blanked.
  const Case cases[] = {
      {{0}, "0 file(s) processed"},        {{1000}, "1,000 file(s) processed"},
      {{0, 12, 3}, "3 file(s) processed"}, {{1234567, 0}, "0 file(s) processed"},
      {{5, 5}, "5 file(s) processed"},
  };
  for (const Case& c : cases) {
    Screen s;
    s.screen.scanStarted();
    for (long long count : c.counts) s.screen.countChanged(count);
    EXPECT_EQ(s.row(7), padded(c.shown)) << c.shown;
    EXPECT_EQ(s.row(8), std::string(80, ' ')) << c.shown;
    EXPECT_EQ(s.row(9), padded("Now processing file:")) << c.shown;
  }
}

TEST(ProgressScreen, CountThatDidNotChangeIsNotPaintedAgain) {
  Screen s;
  s.screen.countChanged(4);
  // Overwrites the digit behind the screen's back: the "x" survives the second 4, which returns
  // before painting, and goes when 3 repaints the row.
  s.console.locate(1, 7);
  s.console.printData("x");
  s.screen.countChanged(4);
  EXPECT_EQ(s.row(7), padded("x file(s) processed"));
  s.screen.countChanged(3);
  EXPECT_EQ(s.row(7), padded("3 file(s) processed"));
}

TEST(ProgressScreen, FilePathFitsBeforeTheLastColumn) {
  Screen s;
  s.screen.scanStarted();
  // The path has 104 characters and its field 80 - 25 = 55, so "..." and the last 52 fill columns
  // 25 to 79.
  const std::string longPath = "out/" + std::string(100, 'L');
  s.screen.fileStarted(longPath);
  EXPECT_EQ(s.row(9), "Now processing file:    ..." + std::string(52, 'L') + " ");
  EXPECT_EQ(s.row(10), std::string(80, ' ')) << "nothing wraps into the next row";
  // The shorter path must also blank the tail of the long one, and CR LF takes two cells instead
  // of moving the cursor.
  s.screen.fileStarted("out/S\r\n");
  EXPECT_EQ(s.row(9), padded("Now processing file:    out/S\r\n"));
}

TEST(ProgressScreen, SpinnerShowsOneTurnPerLineAndStartsOverWithEachFile) {
  Screen s;
  s.screen.scanStarted();
  s.screen.fileStarted("out/A");
  std::string frames;
  for (int line = 0; line < 6; ++line) {
    s.screen.linesRead(1);
    s.screen.passEnded();
    frames.push_back(static_cast<char>(s.console.grid().at(22, 9).ch));
  }
  EXPECT_EQ(frames, "-\\|/-\\");
  s.screen.fileStarted("out/B");
  s.screen.linesRead(1);
  s.screen.passEnded();
  EXPECT_EQ(s.row(9), padded("Now processing file: -  out/B"));
}

TEST(ProgressScreen, SpinnerIsDrawnEveryStrideAndBeforeAnythingElseIsShown) {
  Screen s;
  s.screen.scanStarted();
  s.screen.fileStarted("out/A");
  auto frame = [&] { return static_cast<char>(s.console.grid().at(22, 9).ch); };
  s.screen.linesRead(kSpinnerStride - 1);
  EXPECT_EQ(frame(), ' ') << "not drawn between strides";
  s.screen.linesRead(2);  // crosses the stride: the frame of line kSpinnerStride + 1
  EXPECT_EQ(frame(), '-');
  // That makes 65,539 lines, whose frame would be "|", so a "-" proves that nothing was redrawn.
  s.screen.linesRead(2);
  EXPECT_EQ(frame(), '-') << "not drawn again before the next stride";
  // Whatever is painted or shown next sees the frame of the last line read.
  struct Event {
    const char* name;
    std::function<void(ProgressScreen&)> paint;
  };
  const Event events[] = {
      {"countChanged", [](ProgressScreen& screen) { screen.countChanged(7); }},
      {"flush", [](ProgressScreen& screen) { screen.flush(); }},
      {"fileStarted", [](ProgressScreen& screen) { screen.fileStarted("out/B"); }},
      {"closed", [](ProgressScreen& screen) { screen.closed(); }},
  };
  // A new screen for each event keeps the three lines pending until that event draws them: (3 - 1)
  // % 4 = 2 is "|".
  for (const Event& event : events) {
    Screen t;
    t.screen.scanStarted();
    t.screen.fileStarted("out/A");
    t.screen.linesRead(3);
    event.paint(t.screen);
    EXPECT_EQ(static_cast<char>(t.console.grid().at(22, 9).ch), '|') << event.name;
  }
}

TEST(ProgressScreen, ClosingGivesTheScreenBackAndHandsTheGridOver) {
  Screen s;
  s.screen.flush();
  s.screen.closed();
  // The whole list is compared, so "save" and "hide" from the fixture's constructor come first,
  // and the screen must be restored before the cursor shows.
  EXPECT_EQ(s.renderer.calls, (std::vector<std::string>{"save", "hide", "flush", "restore", "show",
                                                        "flush", "finish"}));
  EXPECT_FALSE(s.console.cursorHidden());
}

}  // namespace
}  // namespace loopbak
