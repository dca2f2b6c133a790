// Blocks of whole pages straight from the system, for the few large blocks a
// run fills and empties again and again: freed, a block's pages go back to
// the system at once, where the heap would keep every page it ever touched.
#pragma once

#include <cstddef>

namespace loopbak {

// Maps `bytes` (rounded up to whole pages) of zeroed memory; refused memory
// goes as for operator new: the new handler, else std::bad_alloc.
void* mapPages(size_t bytes);
// Gives back a block mapPages gave for `bytes`.
void unmapPages(void* block, size_t bytes);

// An allocator for std::vector and the like.
template <typename T>
struct PageAllocator {
  using value_type = T;
  PageAllocator() = default;
  template <typename U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(mapPages(n * sizeof(T))); }
  void deallocate(T* block, size_t n) { unmapPages(block, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

}  // namespace loopbak
