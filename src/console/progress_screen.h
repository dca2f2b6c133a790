// The working screen of a run: the checks, the count and the file in work.
// The driver and the conversion report events; only this screen paints.
#pragma once

#include <string_view>

#include "console/console.h"
#include "console/conversion_progress.h"

namespace loopbak {

// The title line of the working screen: 60 characters from column 10 of row 2.
inline constexpr std::string_view kTitleLine =
    "L O O P B A K  v1.0   (c) 1996 the LOOPBAK team, Nov 28 1996";

// A test on the parameters that shows a line of its own when it fails.
enum class Check {
  kOutmsgExists,
  kInmsgExists,
  kDirectoriesDiffer,
};

// Lines between two drawings of the spinner while a file is read.
inline constexpr long long kSpinnerStride = 65536;

// Paints the run's progress on a console that outlives it.
class ProgressScreen : public ConversionProgress {
 public:
  explicit ProgressScreen(Console& console) : console_(console) {}

  // Saves the user's screen and paints the frame, the title and "Path check...".
  void started();
  // Shows the line of a failed check; `path` is the directory it tested
  // (not shown for kDirectoriesDiffer).
  void failedCheck(Check check, std::string_view path);
  // The checks are over: "passed" when all passed, else the bell.
  void checked(bool passed);
  // Row 7 shows that no file was processed yet; the count starts from here.
  void noneProcessed();
  // The scan begins: no file processed yet, and the label of the file in work.
  void scanStarted();
  // Row 7 shows `count` files processed; a count that goes back leaves no
  // trace of the longer text.
  void countChanged(long long count) override;
  // The file at `path` is in work; the spinner starts over.
  void fileStarted(std::string_view path) override;
  // `count` lines of the file in work were read: the spinner turns once for
  // each. It is drawn every kSpinnerStride lines and before anything else is
  // painted or shown, which then sees the frame that drawing it at every line
  // would have left.
  void linesRead(long long count) override;
  // The file in work is read to its end: the spinner shows its last frame.
  void passEnded() override { drawSpinner(); }
  // Every file is done.
  void finished();
  // Draws what is pending: before a wait, so that the user sees the screen.
  void flush();
  // Gives the user's screen and cursor back and hands the last screen over.
  void closed();

 private:
  Console& console_;
  // Draws the spinner's frame for the lines read so far, unless it shows it.
  void drawSpinner();

  long long shownCount_ = 0;  // what row 7 shows; 0 before it shows anything
  long long linesRead_ = 0;   // lines of the file in work
  long long linesDrawn_ = 0;  // lines the spinner on the screen stands for
};

}  // namespace loopbak
