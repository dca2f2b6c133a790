// What the conversion tells of its progress, and all it knows of the screen
// that shows it: the working screen (console/progress_screen.h) implements it.
#pragma once

#include <string_view>

namespace loopbak {

class ConversionProgress {
 public:
  // `count` files processed so far; a count may go back.
  virtual void countChanged(long long count) = 0;
  // The file at `path` is in work.
  virtual void fileStarted(std::string_view path) = 0;
  // `count` more lines of the file in work were read.
  virtual void linesRead(long long count) = 0;
  // The file in work is read to its end.
  virtual void passEnded() = 0;

 protected:
  ~ConversionProgress() = default;
};

}  // namespace loopbak
