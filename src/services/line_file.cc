#include "services/line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/host_path.h"
#include "platform/sys.h"
#include "services/regular_file.h"

namespace loopbak {
namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kCtrlZ = 26;

constexpr int kAccessRead = 0;
constexpr int kAccessWrite = 1;
constexpr int kAccessReadWrite = 2;
constexpr int kLetterR = 256;

// The table of open line files; absent until the first open after closeAll.
std::optional<std::vector<LineFile*>>& table() {
  static std::optional<std::vector<LineFile*>> files;
  return files;
}

// The mode value of a mode text: only its first two characters count.
int parseMode(std::string_view text) {
  std::string_view head = text.substr(0, 2);
  int access = kAccessRead;
  bool letterR = false;
  if (head.find('w') != std::string_view::npos) {
    access = kAccessWrite;
  } else if (head.find('r') != std::string_view::npos) {
    letterR = true;
  }
  if (head.find('+') != std::string_view::npos) access = kAccessReadWrite;
  return access | (letterR ? kLetterR : 0);
}

// Whether a DOS search for the path would leave hidden files out.
bool excludesHidden(std::string_view path) {
  if (path.size() < 3) return false;
  std::string_view tail = path.substr(path.size() - 3);
  for (size_t i = 0; i < 3; ++i) {
    if ((tail[i] | 0x20) != "nul"[i]) return false;
  }
  return true;
}

// openRegular that gives the file's length in `size`.
int openSized(const std::string& host, int flags, mode_t permissions, uint64_t* size) {
  struct stat info;
  int fd = openRegular(host, flags, permissions, &info);
  if (fd >= 0) *size = static_cast<uint64_t>(info.st_size);
  return fd;
}

}  // namespace

LineFile::~LineFile() { close(); }

int LineFile::fail(int error, int result) {
  error_ = error;
  return result;
}

int LineFile::open(std::string_view path, std::string_view modeText) {
  if (isOpen()) return 0;
  if (!table()) table().emplace();
  position_ = 0;
  size_ = 0;
  inLine_ = false;
  lineEnd_ = LineEnd::kNone;
  mode_ = 0;
  error_ = 0;
  if (path.empty()) return fail(ENOENT);
  std::optional<std::string> host = hostPath(path);
  if (!host || host->empty()) return fail(ENOENT);

  int mode = parseMode(modeText);
  int access = mode & 0xFF;
  bool letterR = (mode & kLetterR) != 0;
  bool exists = fileExists(path) == 1;
  int fd = -1;
  uint64_t size = 0;
  if (letterR) {
    if (!exists) return fail(ENOENT);
    fd = openSized(*host, access == kAccessReadWrite ? O_RDWR : O_RDONLY, 0, &size);
  } else if (access == kAccessReadWrite) {
    fd = openSized(*host, exists ? O_RDWR : O_RDWR | O_CREAT, 0666, &size);
  } else {
    // Emptying: the permission bits are checked here, since root would pass
    // the system's own check and lose a read-only file.
    struct stat info;
    if (sys::stat(host->c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) return fail(EISDIR);
      if (!S_ISREG(info.st_mode)) return fail(EINVAL);
      if (isReadOnlyMode(info.st_mode)) return fail(EACCES);
    } else if (errno != ENOENT) {
      return fail(errno);
    }
    fd = openSized(*host, O_WRONLY | O_CREAT | O_TRUNC, 0666, &size);
    if (fd >= 0 && access == kAccessRead) {
      sys::close(fd);
      fd = openSized(*host, O_RDONLY, 0, &size);
    }
  }
  if (fd < 0) return fail(errno);

  fd_ = fd;
  mode_ = mode;
  size_ = size;
  if (access == kAccessReadWrite) position_ = size_;
  buffer_ = std::make_unique<char[]>(kReadBufferSize);
  bufferStart_ = 0;
  bufferLength_ = 0;
  table()->push_back(this);
  return 1;
}

long LineFile::load(uint64_t offset) {
  if (offset >= size_) return 0;
  if (offset >= bufferStart_ && offset < bufferStart_ + bufferLength_) {
    return static_cast<long>(bufferStart_ + bufferLength_ - offset);
  }
  size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBufferSize, size_ - offset));
  ssize_t got;
  do {
    got = sys::pread(fd_, buffer_.get(), want, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error_ = errno;
    bufferLength_ = 0;
    return -1;
  }
  bufferStart_ = offset;
  bufferLength_ = static_cast<size_t>(got);
  return got;
}

int LineFile::atEnd() {
  if (!isOpen() || position_ >= size_) return 1;
  long available = load(position_);
  if (available < 0) return 0;
  if (available == 0) return 1;
  // A Ctrl-Z ends the text only at the start of a line, not after a piece.
  if (inLine_) return 0;
  return buffer_[position_ - bufferStart_] == kCtrlZ ? 1 : 0;
}

int LineFile::readLine(std::string& target, bool* complete) {
  target.clear();
  if (complete != nullptr) *complete = true;
  if (!isOpen() || (mode_ & 0xFF) == kAccessWrite || position_ >= size_) return 0;

  uint64_t cursor = position_;
  bool ended = true;
  LineEnd end = LineEnd::kNone;
  bool any = false;
  for (;;) {
    long available = load(cursor);
    if (available < 0) {
      target.clear();
      return 0;
    }
    if (available == 0) break;
    any = true;
    const char* bytes = buffer_.get() + (cursor - bufferStart_);
    size_t room = kLineLimit - target.size();
    // One byte beyond the room tells whether a full piece ends the line.
    size_t look = std::min(static_cast<size_t>(available), room + 1);
    const void* cr = std::memchr(bytes, kCr, look);
    if (cr != nullptr) {
      size_t taken = static_cast<size_t>(static_cast<const char*>(cr) - bytes);
      target.append(bytes, taken);
      cursor += taken + 1;
      // Only an LF belongs to the line end; any other byte starts the next line.
      long next = load(cursor);
      if (next < 0) {
        target.clear();
        return 0;
      }
      end = LineEnd::kCr;
      if (next > 0 && buffer_[cursor - bufferStart_] == kLf) {
        ++cursor;
        end = LineEnd::kCrLf;
      }
      break;
    }
    size_t taken = std::min(static_cast<size_t>(available), room);
    target.append(bytes, taken);
    cursor += taken;
    if (look > room) {
      ended = false;
      break;
    }
  }
  if (!any) return 0;
  position_ = cursor;
  inLine_ = !ended;
  lineEnd_ = end;
  if (complete != nullptr) *complete = ended;
  return 1;
}

bool LineFile::status(struct stat* out) {
  if (!isOpen()) return false;
  if (sys::fstat(fd_, out) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

long LineFile::write(WriteMode mode, std::string_view text, size_t limit) {
  if (!isOpen() || (mode_ & 0xFF) == kAccessRead) return 0;
  std::string_view body = text.substr(0, std::min(limit, text.size()));
  std::string line;
  std::string_view bytes = body;
  if (mode == WriteMode::kLine) {
    line.reserve(body.size() + 2);
    line.append(body);
    line.append("\r\n");
    bytes = line;
  }
  // Raw bytes go where the system's position stands; the record then follows
  // them, so that it still tells where the next line goes and how long the
  // file is.
  off_t at = mode == WriteMode::kRaw ? sys::lseek(fd_, 0, SEEK_CUR)
                                     : sys::lseek(fd_, static_cast<off_t>(position_), SEEK_SET);
  if (at < 0) {
    error_ = errno;
    return -error_;
  }
  // What the buffer holds may be overwritten now.
  bufferLength_ = 0;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t wrote = sys::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      error_ = wrote < 0 ? errno : ENOSPC;
      return -error_;
    }
    done += static_cast<size_t>(wrote);
  }
  position_ = static_cast<uint64_t>(at) + done;
  size_ = std::max(size_, position_);
  return static_cast<long>(done);
}

int LineFile::takeDescriptor() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0) forget();
  return fd;
}

void LineFile::close() {
  if (!isOpen()) return;
  if (sys::close(fd_) != 0) error_ = errno;
  fd_ = -1;
  forget();
}

void LineFile::forget() {
  buffer_.reset();
  bufferStart_ = 0;
  bufferLength_ = 0;
  if (table()) {
    std::vector<LineFile*>& files = *table();
    files.erase(std::remove(files.begin(), files.end(), this), files.end());
  }
}

void closeAll() {
  if (!table()) return;
  while (!table()->empty()) table()->front()->close();
  table().reset();
}

std::vector<const LineFile*> openFiles() {
  if (!table()) return {};
  return std::vector<const LineFile*>(table()->begin(), table()->end());
}

int fileExists(std::string_view path) {
  if (path.empty()) return 0;
  std::optional<std::string> host = hostPath(path);
  if (!host || host->empty()) return 0;
  if (excludesHidden(path)) {
    size_t slash = lastSeparator(path);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty() && name.front() == '.') return 0;
  }
  struct stat info;
  if (sys::stat(host->c_str(), &info) != 0) return 0;
  return S_ISREG(info.st_mode) ? 1 : 0;
}

}  // namespace loopbak
