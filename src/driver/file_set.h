// The walk over the ordinary files of one directory, one entry at a time.
#pragma once

#include <dirent.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/status.h"

namespace loopbak {

// Steps through the ordinary files of a directory (regular files, judged
// without following links, whose names do not begin with ".") in the order
// the directory gives them. Reads one entry per step and never lists the
// directory, so its memory does not grow with the number of files. A host
// name holding a "\" is passed over: read as a path, it names another file.
class FileSet {
 public:
  // A set over directory text `directory`, which ends with a separator;
  // `passedOver` hears the path of every name passed over for a "\\" in it.
  explicit FileSet(std::string directory,
                   std::function<void(const std::string&)> passedOver = nullptr);
  ~FileSet();
  FileSet(const FileSet&) = delete;
  FileSet& operator=(const FileSet&) = delete;

  // Moves to the next file: true with currentPath() holding its path (the
  // directory text followed by the name as the directory gives it), false
  // when none is left. After false the set is idle and a new step starts over.
  bool next();
  // The path of the file reached; absent before the first step, empty after the last.
  const std::optional<std::string>& currentPath() const { return currentPath_; }
  // How reading the directory went: ok() when it could be read (a missing
  // directory or a file in its place is simply empty).
  const Status& readStatus() const { return read_; }

 private:
  bool isOrdinary(const struct dirent& entry);
  void stop();

  std::string directory_;
  DIR* dir_ = nullptr;
  bool searching_ = false;
  std::optional<std::string> currentPath_;
  Status read_;
  std::function<void(const std::string&)> passedOver_;
};

}  // namespace loopbak
