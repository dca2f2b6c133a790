// A new file written under a temporary dot-name in its target directory and
// given its final name only once it is complete and durable.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// Temporary names begin with this, so a run can clear a killed run's leftovers.
inline constexpr std::string_view kTempPrefix = ".loopbak-";

// One file in the making. Writes are buffered; every failure is kept and
// reported, never retried.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile();  // discards the temporary file unless published
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Creates the temporary file beside host path `finalPath`. Refuses (EACCES)
  // when a read-only file stands there. False with `error()` set on failure.
  bool create(const std::string& finalPath);
  // Appends bytes; false once any write has failed.
  bool append(std::string_view bytes);
  // Writes out the buffer and closes nothing; false on failure.
  bool flushBuffer();
  // Gives the file the modification time `seconds`/`nanoseconds`.
  bool setTime(const struct timespec& modified);
  // Makes the data durable (one flush of this file).
  bool sync();
  // Renames onto the final name. The directory still needs its own flush.
  bool publish();
  // Removes the temporary file (nothing once published).
  void discard();

  const std::string& finalPath() const { return finalPath_; }
  const std::string& tempPath() const { return tempPath_; }
  int fd() const { return fd_; }
  // errno of the first failure, 0 when none.
  int error() const { return error_; }
  // What failed first ("write", "flush", ...), empty when nothing did.
  const std::string& failedStep() const { return failedStep_; }

 private:
  bool fail(const char* step);

  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  int error_ = 0;
  std::string failedStep_;
  std::string buffer_;
  bool published_ = false;
};

// Makes a set of new files and their directory entries durable at once: the
// data of every file, then every directory. 0 on success, else errno.
int makeDurable(const std::vector<int>& fileFds, const std::vector<std::string>& directories);

// Flushes one directory's entries; 0 on success, else errno.
int syncDirectory(const std::string& hostDirectory);

// Removes leftovers of a killed run (names beginning with kTempPrefix) from a
// host directory; a missing directory is no error.
void removeLeftovers(const std::string& hostDirectory);

}  // namespace loopbak
