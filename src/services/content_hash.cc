#include "services/content_hash.h"

#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/sys.h"

namespace loopbak {
namespace {

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kPrime2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kPrime3 = 0x165667b19e3779f9ull;

uint64_t rotate(uint64_t value, int bits) { return value << bits | value >> (64 - bits); }

// One lane takes one word; four lanes in turn take a block of 32 bytes, so
// the multiplications of one block do not wait for each other.
uint64_t round(uint64_t lane, uint64_t word) { return rotate(lane + word * kPrime2, 31) * kPrime1; }

uint64_t load(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

constexpr size_t kRead = 64 * 1024;

// Reads the first `length` bytes of the file open on `fd` a block at a time
// into `take`; false when they cannot all be read.
template <typename Take>
bool readAll(int fd, off_t length, Take take) {
  std::unique_ptr<char[]> buffer(new char[kRead]);
  for (off_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(kRead, length - offset));
    const ssize_t got = sys::pread(fd, buffer.get(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    take(std::string_view(buffer.get(), static_cast<size_t>(got)));
    offset += got;
  }
  return true;
}

struct FreeState {
  void operator()(XXH3_state_t* state) const { XXH3_freeState(state); }
};

}  // namespace

std::optional<uint64_t> fastHashOfFile(int fd, off_t length) {
  std::unique_ptr<XXH3_state_t, FreeState> state(XXH3_createState());
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) return std::nullopt;
  const bool read = readAll(fd, length, [&](std::string_view bytes) {
    XXH3_64bits_update(state.get(), bytes.data(), bytes.size());
  });
  if (!read) return std::nullopt;
  return XXH3_64bits_digest(state.get());
}

uint64_t fastHashOf(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

// The state lives apart, so that the header needs no xxhash.h; one is made
// for each FastHash and reset for each file it hashes.
struct FastHash::State {
  std::unique_ptr<XXH3_state_t, FreeState> xxh3{XXH3_createState()};
};

FastHash::FastHash() : state_(std::make_unique<State>()) {
  if (!state_->xxh3) throw std::bad_alloc();
  reset();
}

FastHash::~FastHash() = default;
FastHash::FastHash(FastHash&&) noexcept = default;
FastHash& FastHash::operator=(FastHash&&) noexcept = default;

void FastHash::reset() { XXH3_64bits_reset(state_->xxh3.get()); }

void FastHash::add(std::string_view bytes) {
  XXH3_64bits_update(state_->xxh3.get(), bytes.data(), bytes.size());
}

uint64_t FastHash::value() const { return XXH3_64bits_digest(state_->xxh3.get()); }

void ContentHash::add(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t size = text.size();
  length_ += size;
  // Bytes left over from the last piece first, until a block is whole.
  if (pendingBytes_ != 0) {
    const size_t take = std::min<size_t>(kBlock - pendingBytes_, size);
    std::memcpy(pending_ + pendingBytes_, bytes, take);
    pendingBytes_ += static_cast<unsigned>(take);
    bytes += take;
    size -= take;
    if (pendingBytes_ < kBlock) return;
    block(pending_);
    pendingBytes_ = 0;
  }
  for (; size >= kBlock; bytes += kBlock, size -= kBlock) block(bytes);
  std::memcpy(pending_, bytes, size);
  pendingBytes_ = static_cast<unsigned>(size);
}

void ContentHash::block(const unsigned char* bytes) {
  for (int lane = 0; lane < 4; ++lane) lanes_[lane] = round(lanes_[lane], load(bytes + 8 * lane));
}

uint64_t ContentHash::value() const {
  uint64_t hash =
      rotate(lanes_[0], 1) + rotate(lanes_[1], 7) + rotate(lanes_[2], 12) + rotate(lanes_[3], 18);
  for (uint64_t lane : lanes_) hash = (hash ^ round(0, lane)) * kPrime1 + kPrime3;
  hash += length_;
  // The bytes that make no whole block, one by one.
  for (unsigned i = 0; i < pendingBytes_; ++i) {
    hash = rotate(hash ^ (pending_[i] * kPrime3), 11) * kPrime1;
  }
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  return hash ^ (hash >> 32);
}

std::optional<uint64_t> hashOfFile(int fd, off_t length) {
  ContentHash hash;
  if (!readAll(fd, length, [&](std::string_view bytes) { hash.add(bytes); })) return std::nullopt;
  return hash.value();
}

}  // namespace loopbak
