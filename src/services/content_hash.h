// Hashes of a file's bytes, to tell without time stamps whether a file still
// holds what was read from it: XXH3 for what a run compares with itself, and
// the older hash whose values the records of delivered messages hold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace loopbak {

// The XXH3 (64-bit) hash of the first `length` bytes of the file open on
// `fd`; nothing when they cannot all be read. A run compares it only with
// itself, so no value of it is ever kept.
std::optional<uint64_t> fastHashOfFile(int fd, off_t length);

// The XXH3 (64-bit) hash of `bytes`, for telling texts apart by a short key.
uint64_t fastHashOf(std::string_view bytes);

// Folds bytes into a running 64-bit hash; the same bytes give the same hash
// in whatever pieces they come, in every build. Records on disk hold its
// values (of a message's bytes, and of the record itself), so it stays what
// it is for as long as a run may meet a record of this format; nothing else
// uses it.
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

// The ContentHash of the first `length` bytes of the file open on `fd`;
// nothing when they cannot all be read.
std::optional<uint64_t> hashOfFile(int fd, off_t length);

}  // namespace loopbak
