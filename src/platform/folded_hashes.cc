/*
 * Keeps a sorted multiset of 64-bit hashes in which single changes stay cheap. Changes gather in
 * two small sorted vectors beside the large bulk and are merged into it once they number 1024
 * together; until then a count is bulk plus added minus removed. No hash is pending removal more
 * often than the bulk holds it, so that subtraction cannot wrap.
 */
#include "platform/folded_hashes.h"

#include <algorithm>
#include <utility>

#include "platform/ascii_case.h"

namespace loopbak {
namespace {

// Enough to make merges rare, few enough to stay small beside the bulk.
constexpr size_t kPending = 1024;

// One search, then a step per occurrence: a hash mostly occurs once or not at all.
template <typename Sorted>
size_t occurrences(const Sorted& sorted, uint64_t hash) {
  size_t found = 0;
  for (auto at = std::lower_bound(sorted.begin(), sorted.end(), hash);
       at != sorted.end() && *at == hash; ++at) {
    ++found;
  }
  return found;
}

void insertSorted(std::vector<uint64_t>& sorted, uint64_t hash) {
  sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), hash), hash);
}

bool eraseOne(std::vector<uint64_t>& sorted, uint64_t hash) {
  auto at = std::lower_bound(sorted.begin(), sorted.end(), hash);
  if (at == sorted.end() || *at != hash) return false;
  sorted.erase(at);
  return true;
}

}  // namespace

uint64_t foldedHash(std::string_view name) {
  uint64_t hash = 14695981039346656037u;
  // The unsigned cast keeps bytes above 0x7F from being sign-extended into the upper bits.
  for (char c : name) hash = (hash ^ static_cast<unsigned char>(toUpperAscii(c))) * 1099511628211u;
  return hash;
}

void FoldedHashes::reset(std::deque<uint64_t> hashes) {
  bulk_ = std::move(hashes);
  std::sort(bulk_.begin(), bulk_.end());
  added_.clear();
  removed_.clear();
}

size_t FoldedHashes::count(uint64_t hash) const {
  return occurrences(bulk_, hash) + occurrences(added_, hash) - occurrences(removed_, hash);
}

void FoldedHashes::add(uint64_t hash) {
  if (!eraseOne(removed_, hash)) insertSorted(added_, hash);
  mergeWhenFull();
}

void FoldedHashes::remove(uint64_t hash) {
  if (eraseOne(added_, hash)) return;
  // Every bulk occurrence is already pending removal, or there was none: removing an uncounted
  // hash changes nothing.
  if (occurrences(bulk_, hash) == occurrences(removed_, hash)) return;
  insertSorted(removed_, hash);
  mergeWhenFull();
}

void FoldedHashes::setCount(uint64_t hash, size_t wanted) {
  // Each add or removal of a counted hash moves its count by one.
  size_t now = count(hash);
  for (; now < wanted; ++now) add(hash);
  for (; now > wanted; --now) remove(hash);
}

void FoldedHashes::mergeWhenFull() {
  if (added_.size() + removed_.size() >= kPending) merge();
}

void FoldedHashes::merge() {
  auto out = bulk_.begin();
  auto gone = removed_.begin();
  for (auto in = bulk_.begin(); in != bulk_.end(); ++in) {
    if (gone != removed_.end() && *gone == *in) {
      ++gone;
      continue;
    }
    *out++ = *in;
  }
  bulk_.erase(out, bulk_.end());
  size_t from = bulk_.size(), take = added_.size();
  bulk_.resize(from + take);
  // Merges from the back, so no unread bulk entry is overwritten. Bulk 5, 9 with 7 added: 9 moves
  // to the third place, 7 takes the second, and 5 already stands right.
  for (size_t to = bulk_.size(); take > 0;) {
    if (from > 0 && bulk_[from - 1] > added_[take - 1]) {
      bulk_[--to] = bulk_[--from];
    } else {
      bulk_[--to] = added_[--take];
    }
  }
  added_.clear();
  removed_.clear();
}

}  // namespace loopbak
