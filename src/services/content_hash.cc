#include "services/content_hash.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/sys.h"

namespace loopbak {
namespace {

constexpr uint64_t kMultiplier = 0xbf58476d1ce4e5b9ull;

uint64_t mix(uint64_t state, uint64_t word) {
  state ^= word * kMultiplier;
  state = (state << 27 | state >> 37) * 0x94d049bb133111ebull;
  return state ^ (state >> 31);
}

}  // namespace

void ContentHash::add(std::string_view bytes) {
  length_ += bytes.size();
  size_t i = 0;
  // The bytes left over from the last piece first, one at a time.
  while (pendingBytes_ != 0 && i < bytes.size()) {
    pending_ |= uint64_t{static_cast<unsigned char>(bytes[i++])} << (8 * pendingBytes_);
    if (++pendingBytes_ == 8) {
      state_ = mix(state_, pending_);
      pending_ = 0;
      pendingBytes_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word = 0;
    for (unsigned b = 0; b < 8; ++b) {
      word |= uint64_t{static_cast<unsigned char>(bytes[i + b])} << (8 * b);
    }
    state_ = mix(state_, word);
  }
  for (; i < bytes.size(); ++i) {
    pending_ |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * pendingBytes_++);
  }
}

uint64_t ContentHash::value() const { return mix(mix(state_, pending_), length_); }

std::optional<uint64_t> hashOfFile(int fd, off_t length) {
  constexpr size_t kBlock = 64 * 1024;
  std::unique_ptr<char[]> block(new char[kBlock]);
  ContentHash hash;
  for (off_t offset = 0; offset < length;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(kBlock, length - offset));
    const ssize_t got = sys::pread(fd, block.get(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    hash.add(std::string_view(block.get(), static_cast<size_t>(got)));
    offset += got;
  }
  return hash.value();
}

}  // namespace loopbak
