/*
 * Backs large blocks with private anonymous mappings, retrying through the new handler, which may
 * free memory, until mmap succeeds.
 */
#include "platform/page_allocator.h"

#include <sys/mman.h>

#include <new>

namespace loopbak {

void* mapPages(size_t bytes) {
  // mmap refuses a zero length; unmapPages mirrors this.
  if (bytes == 0) bytes = 1;
  for (;;) {
    void* block =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void unmapPages(void* block, size_t bytes) {
  if (block != nullptr) ::munmap(block, bytes == 0 ? 1 : bytes);
}

}  // namespace loopbak
