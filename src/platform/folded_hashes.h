// Names counted by a hash of their folded form, a few bytes each: a set of
// names in which those that differ only in letter case meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

namespace loopbak {

// FNV-1a over the name with ASCII letters folded to capitals.
uint64_t foldedHash(std::string_view name);

// How many names fold to each hash. Most hashes lie in one sorted run, a
// deque so that growing never copies it whole; the latest changes wait
// beside it, sorted, until there are enough to merge.
class FoldedHashes {
 public:
  // Takes the hashes of a whole set of names, in any order.
  void reset(std::deque<uint64_t> hashes);
  size_t count(uint64_t hash) const;
  void add(uint64_t hash);
  // Takes away one name of this hash, if any is counted.
  void remove(uint64_t hash);
  // Adds or removes names of this hash until `wanted` are counted.
  void setCount(uint64_t hash, size_t wanted);

 private:
  void mergeWhenFull();
  // Takes one occurrence out of the bulk for each removed hash (each is
  // there), then merges the added ones in from the back, in place.
  void merge();

  std::deque<uint64_t> bulk_;
  std::vector<uint64_t> added_;
  std::vector<uint64_t> removed_;  // each also in the bulk
};

}  // namespace loopbak
