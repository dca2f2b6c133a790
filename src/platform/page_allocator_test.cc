#include "platform/page_allocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace loopbak {
namespace {

// Whether the page at `address` is mapped: mincore refuses an unmapped one.
bool mapped(const void* address) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const char* byte = static_cast<const char*>(address);
  char* start = const_cast<char*>(byte - reinterpret_cast<uintptr_t>(byte) % page);
  unsigned char resident = 0;
  return ::mincore(start, 1, &resident) == 0 || errno != ENOMEM;
}

// A block comes zeroed, in whole pages of its own, however many bytes are
// asked for.
TEST(PageAllocator, ABlockIsZeroedPagesOfItsOwn) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t bytes : {size_t{0}, size_t{1}, page - 1, page, 3 * page + 5}) {
    auto* block = static_cast<const unsigned char*>(mapPages(bytes));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % page, 0u) << bytes;
    for (size_t i = 0; i < bytes; ++i) ASSERT_EQ(block[i], 0) << bytes << " at " << i;
    unmapPages(const_cast<unsigned char*>(block), bytes);
    EXPECT_FALSE(mapped(block)) << bytes;
  }
}

// A vector's block is its own mapping, and it is gone from the process as
// soon as the vector lets go of it, not kept for later.
TEST(PageAllocator, AFreedBlockLeavesTheProcess) {
  std::vector<uint64_t, PageAllocator<uint64_t>> block;
  block.reserve(100000);
  const uint64_t* first = block.data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % ::sysconf(_SC_PAGESIZE), 0u);
  block.resize(100000);
  block.back() = 7;
  const uint64_t* last = &block.back();
  ASSERT_TRUE(mapped(first));
  ASSERT_TRUE(mapped(last));
  std::vector<uint64_t, PageAllocator<uint64_t>>().swap(block);
  EXPECT_FALSE(mapped(first));
  EXPECT_FALSE(mapped(last));
}

}  // namespace
}  // namespace loopbak
