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
  static constexpr unsigned kBlock = 32;
  void block(const unsigned char* bytes);

  uint64_t lanes_[4] = {0x60ea27eeadc0b5d6ull, 0xc2b2ae3d27d4eb4full, 0, 0x61c8864e7a143579ull};
  unsigned char pending_[kBlock] = {};  // the start of a block not yet whole
  unsigned pendingBytes_ = 0;
  uint64_t length_ = 0;
};

// The hash of the first `length` bytes of the file open on `fd`; nothing
// when they cannot all be read.
std::optional<uint64_t> hashOfFile(int fd, off_t length);

}  // namespace loopbak
