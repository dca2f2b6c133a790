#include "platform/folded_hashes.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace loopbak {
namespace {

TEST(FoldedHash, NamesThatDifferOnlyInAsciiCaseMeet) {
  EXPECT_EQ(foldedHash("a0001.msg"), foldedHash("A0001.MSG"));
  EXPECT_NE(foldedHash("A0001.MSG"), foldedHash("A0002.MSG"));
  // Bytes above 127 have no case rule.
  EXPECT_NE(foldedHash("\xe4"), foldedHash("\xc4"));
  EXPECT_NE(foldedHash("@"), foldedHash("`"));
}

// Thousands of changes carry the counts across many merges, with hashes
// repeated, removed more often than added, and reset to a new set midway.
TEST(FoldedHashes, CountsLikeAMultisetThroughManyChangesAndMerges) {
  FoldedHashes hashes;
  std::map<uint64_t, size_t> model;
  std::mt19937_64 random(7);
  auto some = [&] { return random() % 3000; };
  for (int step = 0; step < 20000; ++step) {
    uint64_t hash = some();
    switch (random() % 4) {
      case 0:
      case 1:
        hashes.add(hash);
        ++model[hash];
        break;
      case 2:
        hashes.remove(hash);
        if (model[hash] > 0) --model[hash];
        break;
      default:
        hashes.setCount(hash, step % 3);
        model[hash] = static_cast<size_t>(step % 3);
    }
    if (step == 10000) {
      std::deque<uint64_t> fresh;
      model.clear();
      for (int i = 0; i < 5000; ++i) {
        fresh.push_back(some());
        ++model[fresh.back()];
      }
      hashes.reset(fresh);
    }
    if (step % 997 == 0) {
      for (uint64_t h = 0; h < 3000; ++h) ASSERT_EQ(hashes.count(h), model[h]) << step << " " << h;
    }
  }
  for (uint64_t h = 0; h < 3000; ++h) EXPECT_EQ(hashes.count(h), model[h]) << h;
}

}  // namespace
}  // namespace loopbak
