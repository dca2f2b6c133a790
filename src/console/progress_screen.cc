#include "console/progress_screen.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <string>

#include "services/text.h"

namespace loopbak {
namespace {

// A position on the screen, column and row from 1.
struct Place {
  int column, row;
};

constexpr std::string_view kPathCheck = "Path check...";
constexpr std::string_view kCountText = " file(s) processed";
constexpr std::string_view kFileLabel = "Now processing file:";
constexpr std::string_view kSpinner[] = {"-", "\\", "|", "/"};

// The columns a text takes on the screen.
constexpr int columnsOf(std::string_view text) { return static_cast<int>(text.size()); }

// The rows and columns of every text of the working screen.
constexpr struct {
  int lastColumn = 80;
  Place frame{1, 1};
  int frameWidth = 80, frameHeight = 3;
  Place title{10, 2};
  Place pathCheck{1, 5};
  Place passed{pathCheck.column + columnsOf(kPathCheck) + 1, 5};
  Place outmsgMissing{2, 7};
  Place inmsgMissing{2, 9};
  Place sameDirectory{2, 11};
  Place count{1, 7};
  Place fileLabel{1, 9};
  Place spinner{fileLabel.column + columnsOf(kFileLabel) + 1, 9};
  Place filePath{spinner.column + 3, 9};
  Place finished{1, 9};
} kLayout;

// Yellow on blue.
constexpr int kForeground = 14, kBackground = 1;

// The line each failed check shows, in the order of `Check`.
struct CheckLine {
  Place at;
  std::string_view text;  // followed by the path and " does not exist." when it names one
  bool namesPath;
};
constexpr CheckLine kCheckLines[] = {
    {kLayout.outmsgMissing, "<bright red>Your OUTMSG directory ", true},
    {kLayout.inmsgMissing, "<bright red>Your INMSG  directory ", true},
    {kLayout.sameDirectory, "<bright red>OUTMSG is = INMSG!", false},
};

// A piece of a line: one of the program's literals, or data shown as it is.
struct Piece {
  std::string_view text;
  bool data = false;
};

// Writes one piece in the current colours.
void write(Console& console, const Piece& piece) {
  if (piece.data) {
    console.printData(piece.text);
  } else {
    console.print(piece.text);
  }
}

// Writes the pieces from `at`, then CR LF and the default colours.
void line(Console& console, Place at, std::initializer_list<Piece> pieces) {
  console.locate(at.column, at.row);
  for (const Piece& piece : pieces) write(console, piece);
  console.printRaw("\r\n");
  console.resetColours();
}

// Writes `piece` from `at` and blanks the rest of the row in the current colours.
void field(Console& console, Place at, const Piece& piece) {
  console.locate(at.column, at.row);
  write(console, piece);
  console.clearToColumn(kLayout.lastColumn);
}

// The path as its field shows it: whole when it fits before the last column,
// else its end behind "...", so that it never wraps into the row below,
// which nothing would clear again.
std::string shownPath(std::string_view path, int columns) {
  const size_t room = static_cast<size_t>(std::max(columns - kLayout.filePath.column, 3));
  if (path.size() <= room) return std::string(path);
  return "..." + std::string(path.substr(path.size() - (room - 3)));
}

}  // namespace

void ProgressScreen::started() {
  console_.saveScreen();
  console_.hideCursor();
  console_.clearScreen(kForeground, kBackground);
  console_.drawFrame(kLayout.frame.column, kLayout.frame.row, kLayout.frameWidth,
                     kLayout.frameHeight, kSingleLine, kForeground, kBackground);
  line(console_, kLayout.title, {{kTitleLine}});
  line(console_, kLayout.pathCheck, {{kPathCheck}});
}

void ProgressScreen::failedCheck(Check check, std::string_view path) {
  drawSpinner();
  const CheckLine& shown = kCheckLines[static_cast<int>(check)];
  if (shown.namesPath) {
    line(console_, shown.at, {{shown.text}, {path, true}, {" does not exist."}});
  } else {
    line(console_, shown.at, {{shown.text}});
  }
}

void ProgressScreen::checked(bool passed) {
  drawSpinner();
  if (passed) {
    line(console_, kLayout.passed, {{"<green>passed"}});
  } else {
    console_.printRaw("\a");
  }
}

void ProgressScreen::noneProcessed() {
  drawSpinner();
  shownCount_ = 0;
  const std::string text = "0" + std::string(kCountText);
  line(console_, kLayout.count, {{text}});
}

void ProgressScreen::scanStarted() {
  noneProcessed();
  line(console_, kLayout.fileLabel, {{kFileLabel}});
}

void ProgressScreen::countChanged(long long count) {
  drawSpinner();
  if (count == shownCount_) return;
  const bool shorter = count < shownCount_;
  shownCount_ = count;
  const std::string digits = numberText(count);
  line(console_, kLayout.count, {{digits, true}, {kCountText}});
  if (shorter) {
    // The old, longer text would show its end behind the new one.
    console_.locate(kLayout.count.column + columnsOf(digits) + columnsOf(kCountText),
                    kLayout.count.row);
    console_.clearToColumn(kLayout.lastColumn);
  }
}

void ProgressScreen::fileStarted(std::string_view path) {
  drawSpinner();
  field(console_, kLayout.filePath, {shownPath(path, console_.grid().columns), true});
  linesRead_ = 0;
  linesDrawn_ = 0;
}

void ProgressScreen::linesRead(long long count) {
  long long before = linesRead_;
  linesRead_ += count;
  if (before / kSpinnerStride != linesRead_ / kSpinnerStride) drawSpinner();
}

void ProgressScreen::drawSpinner() {
  if (linesDrawn_ == linesRead_) return;
  linesDrawn_ = linesRead_;
  const auto frames = static_cast<long long>(std::size(kSpinner));
  console_.locate(kLayout.spinner.column, kLayout.spinner.row);
  console_.print(kSpinner[(linesRead_ - 1) % frames]);
}

void ProgressScreen::finished() {
  drawSpinner();
  field(console_, kLayout.finished, {"All files processed."});
}

void ProgressScreen::flush() {
  drawSpinner();
  console_.flush();
}

void ProgressScreen::closed() {
  drawSpinner();
  console_.restoreScreen();
  console_.restoreCursor();
  console_.finish();
}

}  // namespace loopbak
