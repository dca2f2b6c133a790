// DOS text files read line by line: lines end in CR LF (a lone CR ends one
// too), a Ctrl-Z at the start of a line ends the text.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/status.h"
#include "services/content_hash.h"
#include "services/held_file.h"
#include "services/line_starts.h"

namespace loopbak {

// The longest line returned whole; a longer one comes in pieces.
inline constexpr size_t kLineLimit = 64 * 1024;

// Bytes that a line file reads from the system at once.
inline constexpr size_t kReadBufferSize = 64 * 1024;

// How the last line read ended.
enum class LineEnd {
  kCrLf,  // CR LF
  kCr,    // a CR not followed by LF
  kNone,  // the end of the file, or a piece of a longer line
};

// One line file. Reads are buffered, yet only the lines given are consumed:
// the position moves past a line when it is returned, and not on a failure.
class LineFile {
 public:
  LineFile() = default;
  ~LineFile();  // closes the file
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens `name` inside the directory open on `dirFd` for reading (AT_FDCWD:
  // a host path, resolved by the caller). Only regular files are opened, and
  // never through a symbolic link.
  Status open(const std::string& name, int dirFd = AT_FDCWD);
  // Told by whoever holds the file, after the open and before the first
  // read, how it is held (holdForReading): a lease vouches for it, so its
  // stamps may tell a rewrite and its bytes need no hash; a hold without one
  // hashed every byte already, and that hash is the record's, so none is
  // taken while reading. Unless told, every byte read is hashed.
  void heldAs(const ReadHold& hold);
  // Whether no further line is to be read (false also when the byte at the
  // position cannot be read, so that the next `readLine` reports the failure).
  bool atEnd();
  // Reads a line (or a piece of one) into `target`; fails at step kRead,
  // with EIO when the file holds less than open found.
  // `complete` tells whether the line ended within what was returned: a line
  // longer than kLineLimit comes in pieces of kLineLimit bytes, each but the
  // last with `complete` false. A CR ends a line; an LF right after it is
  // consumed too. On a read failure the position does not move.
  Status readLine(std::string& target, bool* complete = nullptr);
  // Consumes the run of whole lines at the position that are already buffered,
  // each ended by CR LF, beginning neither with a text `stops` marks nor with
  // a CR or Ctrl-Z, and gives their bytes as they stand in the file (valid
  // until the next read); `lines` receives their count. The run is empty when
  // the line at the position is no such line, or only partly buffered.
  std::string_view takePlainLines(const LineStarts& stops, size_t* lines);
  // How the line that `readLine` or `takePlainLines` consumed last ended.
  LineEnd lineEnd() const { return lineEnd_; }
  // Closes the file; nothing happens when it is not open.
  void close();
  // The open descriptor, for locks on the file; -1 when not open.
  int descriptor() const { return fd_; }
  // Closes the line file but hands its descriptor to the caller, who then
  // owns it; -1 when not open.
  int takeDescriptor();
  // The file's status as open found it; its length is where reading ends.
  const struct stat& openedStatus() const { return opened_; }

  // Whether the file is open.
  bool isOpen() const { return fd_ >= 0; }
  // The latest failure since `open` began; success when none.
  const Status& failure() const { return failure_; }
  // How many bytes from the start the hash covers, and their XXH3 hash:
  // what tells a later run, without a lease and where time stamps cannot,
  // that the file still holds them. Held without a lease, that is the
  // hold's: every byte the open found. Else every byte read so far, unless
  // the file is longer than one read buffer, it was leased and, when reading
  // began, its file system's stamps showed every change
  // (stampsShowEveryChange, measured then): then its stamp tells, and the
  // hash covers none (0 bytes, the hash of nothing).
  uint64_t bytesRead() const { return hashedUpTo_; }
  uint64_t hashOfBytesRead() const { return hashFromHold_ ? holdHash_ : hash_.value(); }

 private:
  // Buffers the bytes at `offset`; how many follow it there (not past the
  // size), 0 at the end of the file, -1 on failure.
  long load(uint64_t offset);
  // Drops the buffer.
  void forget();
  // Records a failure and gives it.
  Status fail(Step step, int error);
  // What readLine gives when it has no line: the latest failure's errno.
  Status noLine() const;

  int fd_ = -1;
  Status failure_;
  bool inLine_ = false;  // the last read returned a piece of a longer line
  LineEnd lineEnd_ = LineEnd::kNone;
  uint64_t position_ = 0;  // how far the file has been consumed
  uint64_t size_ = 0;      // the length found by open, where reading ends
  struct stat opened_ {};
  std::unique_ptr<char[]> buffer_;
  uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  size_t bufferLength_ = 0;
  int directory_ = -1;  // where the file was opened
  bool leased_ = false;
  bool hashDecided_ = false;
  bool hashing_ = true;
  FastHash hash_;  // of the bytes before hashedUpTo_, unless from the hold
  uint64_t hashedUpTo_ = 0;
  bool hashFromHold_ = false;
  uint64_t holdHash_ = 0;
};

}  // namespace loopbak
