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

// A vector's block is its own mapping, zeroed, and it is gone from the
// process as soon as the vector lets go of it, not kept for later.
TEST(PageAllocator, AFreedBlockLeavesTheProcess) {
  std::vector<uint64_t, PageAllocator<uint64_t>> block;
  block.reserve(100000);
  const uint64_t* first = block.data();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % ::sysconf(_SC_PAGESIZE), 0u);
  block.resize(100000);
  for (uint64_t value : block) ASSERT_EQ(value, 0u);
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
