// DOS text files read and written line by line: lines end in CR LF (a lone
// CR ends one too), a Ctrl-Z at the start of a line ends the text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// The longest line returned whole; a longer one comes in pieces.
inline constexpr size_t kLineLimit = 64 * 1024;

// How `write` shapes its bytes.
enum class WriteMode { kText = 0, kLine = 1, kRaw = 2 };

// One line file. Paths are program paths (host form or DOS form).
class LineFile {
 public:
  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // Opens with "r", "r+", "w", "w+" or a mode without those letters; 1 or 0.
  int open(std::string_view path, std::string_view mode);
  // 1 when no further line is to be read, else 0.
  int atEnd();
  // 1 when a line (or a piece of one) was read into `target`, else 0.
  // `complete` tells whether the line ended within what was returned.
  int readLine(std::string& target, bool* complete = nullptr);
  // Bytes written; 0 when the file may not be written; -errno on failure.
  long write(WriteMode mode, std::string_view text, size_t limit);
  // Closes the file; nothing happens when it is not open.
  void close();

  // Whether the file is open.
  bool isOpen() const { return fd_ >= 0; }
  // How far the file has been consumed or written.
  uint64_t position() const { return position_; }
  // The file's length as found by open and grown by writes.
  uint64_t size() const { return size_; }
  // The access: 0 read, 1 write, 2 read and write; +256 for mode letter r.
  int mode() const { return mode_; }
  // errno of the last failed system call since open, 0 when none failed.
  int lastError() const { return lastError_; }

 private:
  // Makes sure at least one byte past the position is buffered; false at end or on failure.
  bool fill();

  int fd_ = -1;
  int mode_ = 0;
  int lastError_ = 0;
  uint64_t position_ = 0;
  uint64_t size_ = 0;
  std::unique_ptr<char[]> buffer_;
  uint64_t bufferStart_ = 0;  // file offset of buffer_[0]
  size_t bufferLength_ = 0;
};

// Closes every line file that is open.
void closeAll();

// 1 when a file (not a directory) exists at the program path, else 0.
int fileExists(std::string_view path);

}  // namespace loopbak
