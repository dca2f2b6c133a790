// A hash of a file's bytes, to tell without time stamps whether a file still
// holds what was read from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace loopbak {

// Folds bytes into a running 64-bit hash; the same bytes give the same hash
// in whatever pieces they come, in every build.
class ContentHash {
 public:
  void add(std::string_view bytes);
  uint64_t value() const;

 private:
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
  uint64_t pending_ = 0;  // bytes not yet folded, least significant first
  unsigned pendingBytes_ = 0;
  uint64_t length_ = 0;
};

// The hash of the first `length` bytes of the file open on `fd`; nothing
// when they cannot all be read.
std::optional<uint64_t> hashOfFile(int fd, off_t length);

}  // namespace loopbak
