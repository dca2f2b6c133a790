#include "services/line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/sys.h"
#include "services/regular_file.h"
#include "services/stamp_precision.h"

namespace loopbak {
namespace {

constexpr char kCr = 13;
constexpr char kLf = 10;
constexpr char kCtrlZ = 26;

// The buffer of a closed line file, kept for the next one to open: a run of
// many files allocates one.
thread_local std::unique_ptr<char[]> spareBuffer;

}  // namespace

LineFile::~LineFile() { close(); }

Status LineFile::fail(Step step, int error) {
  failure_ = Status::failed(step, error);
  return failure_;
}

Status LineFile::noLine() const {
  return Status::failed(Step::kRead, failure_ ? EIO : failure_.error());
}

Status LineFile::open(const std::string& name, int dirFd) {
  if (isOpen()) return Status::failed(Step::kOpen, EBUSY);
  position_ = 0;
  size_ = 0;
  hash_.reset();
  hashedUpTo_ = 0;
  hashFromHold_ = false;
  holdHash_ = 0;
  hashDecided_ = false;
  hashing_ = true;
  directory_ = dirFd;
  // Only a hold told after this open speaks for this file.
  leased_ = false;
  inLine_ = false;
  lineEnd_ = LineEnd::kNone;
  failure_ = Status();
  if (name.empty()) return fail(Step::kOpen, ENOENT);
  int fd = -1;
  if (Status opened = openRegular(dirFd, name, O_RDONLY, &opened_, &fd); !opened) {
    return fail(Step::kOpen, opened.error());
  }
  fd_ = fd;
  size_ = static_cast<uint64_t>(opened_.st_size);
  // Every byte is read before it is looked at, so the buffer is not cleared.
  buffer_ =
      spareBuffer ? std::move(spareBuffer) : std::unique_ptr<char[]>(new char[kReadBufferSize]);
  bufferStart_ = 0;
  bufferLength_ = 0;
  return {};
}

void LineFile::heldAs(const ReadHold& hold) {
  leased_ = hold.leased;
  if (hold.leased || !isOpen()) return;
  // The hold read every byte the open found; reading them again for a
  // second hash of the same bytes would double the work on a big file.
  hashFromHold_ = true;
  holdHash_ = hold.hash;
  hashedUpTo_ = static_cast<uint64_t>(hold.length);
  hashDecided_ = true;
  hashing_ = false;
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
    fail(Step::kRead, errno);
    bufferLength_ = 0;
    return -1;
  }
  bufferStart_ = offset;
  bufferLength_ = static_cast<size_t>(got);
  if (!hashDecided_) {
    // The hold comes between the open and the first read. A file of one
    // buffer is hashed for less than the probe of its stamps costs.
    hashDecided_ = true;
    hashing_ =
        size_ <= kReadBufferSize || !leased_ || !stampsShowEveryChange(directory_, opened_.st_dev);
  }
  // Reading goes forward, each buffer from where the last one ended.
  const uint64_t end = offset + static_cast<uint64_t>(got);
  if (hashing_ && offset <= hashedUpTo_ && end > hashedUpTo_) {
    hash_.add(std::string_view(buffer_.get() + (hashedUpTo_ - offset), end - hashedUpTo_));
    hashedUpTo_ = end;
  }
  return got;
}

bool LineFile::atEnd() {
  if (!isOpen() || position_ >= size_) return true;
  long available = load(position_);
  if (available < 0) return false;
  if (available == 0) return true;
  // A Ctrl-Z ends the text only at the start of a line, not after a piece.
  if (inLine_) return false;
  return buffer_[position_ - bufferStart_] == kCtrlZ;
}

Status LineFile::readLine(std::string& target, bool* complete) {
  target.clear();
  if (complete != nullptr) *complete = true;
  if (!isOpen() || position_ >= size_) return noLine();

  uint64_t cursor = position_;
  bool ended = true;
  LineEnd end = LineEnd::kNone;
  bool any = false;
  for (;;) {
    long available = load(cursor);
    if (available < 0) {
      target.clear();
      return noLine();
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
        return noLine();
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
  if (!any) return noLine();
  position_ = cursor;
  inLine_ = !ended;
  lineEnd_ = end;
  if (complete != nullptr) *complete = ended;
  return {};
}

std::string_view LineFile::takePlainLines(const LineStarts& stops, size_t* lines) {
  *lines = 0;
  // After a piece of a longer line, its rest is no line of its own.
  if (!isOpen() || inLine_ || position_ >= size_) return {};
  long available = load(position_);
  if (available <= 0) return {};
  const char* start = buffer_.get() + (position_ - bufferStart_);
  const char* end = start + available;
  const char* next = start;
  size_t count = 0;
  while (next < end && *next != kCr && *next != kCtrlZ) {
    const void* cr = std::memchr(next, kCr, static_cast<size_t>(end - next));
    if (cr == nullptr) break;
    const char* lineEnd = static_cast<const char*>(cr);
    // A CR last in the buffer may end the file or be followed by anything.
    if (lineEnd + 1 == end || lineEnd[1] != kLf) break;
    if (stops.begins({next, static_cast<size_t>(lineEnd - next)})) break;
    next = lineEnd + 2;
    ++count;
  }
  size_t taken = static_cast<size_t>(next - start);
  position_ += taken;
  if (count > 0) lineEnd_ = LineEnd::kCrLf;
  *lines = count;
  return {start, taken};
}

int LineFile::takeDescriptor() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0) forget();
  return fd;
}

void LineFile::close() {
  if (!isOpen()) return;
  if (sys::close(fd_) != 0) fail(Step::kClose, errno);
  fd_ = -1;
  forget();
}

void LineFile::forget() {
  if (buffer_) spareBuffer = std::move(buffer_);
  bufferStart_ = 0;
  bufferLength_ = 0;
}

}  // namespace loopbak
