// Hashes of a file's bytes, to tell without time stamps whether a file still
// holds what was read from it: XXH3 (libxxhash) for everything a run hashes,
// records of pending deletions included, and the older hash that only
// records of the earlier formats hold.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace loopbak {

// The XXH3 (64-bit) hash of the first `length` bytes of the file open on
// `fd`; nothing when they cannot all be read.
std::optional<uint64_t> fastHashOfFile(int fd, off_t length);

// The XXH3 (64-bit) hash of `bytes`.
uint64_t fastHashOf(std::string_view bytes);

// Folds bytes into a running XXH3 (64-bit) hash: the same value as
// fastHashOf of all of them, in whatever pieces they come. Records on disk
// hold its values, and XXH3's are fixed for every build.
class FastHash {
 public:
  FastHash();
  ~FastHash();
  FastHash(FastHash&&) noexcept;
  FastHash& operator=(FastHash&&) noexcept;
  FastHash(const FastHash&) = delete;
  FastHash& operator=(const FastHash&) = delete;

  // Starts again from no bytes.
  void reset();
  void add(std::string_view bytes);
  uint64_t value() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The older hash, kept only to read the records of formats 1 and 2, which
// hold its values (of a message's bytes, and of the record itself): it
// stays what it is for as long as a run may meet such a record; nothing
// else uses it. Folds bytes into a running 64-bit hash; the same bytes give
// the same hash in whatever pieces they come, in every build.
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
// nothing when they cannot all be read. For records of formats 1 and 2.
std::optional<uint64_t> hashOfFile(int fd, off_t length);

}  // namespace loopbak
