#include "driver/allocation_abort.h"

#include <unistd.h>

#include <new>

#include "driver/run_state.h"

namespace loopbak {

void allocationAbort() {
  // write(2) needs no memory; stdio might.
  const char* text = kAllocationMessage;
  size_t left = sizeof kAllocationMessage - 1;
  while (left > 0) {
    ssize_t n = ::write(1, text, left);
    if (n <= 0) break;
    text += n;
    left -= static_cast<size_t>(n);
  }
  _exit(kExitNoMemory);
}

void installAllocationAbort() { std::set_new_handler(allocationAbort); }

}  // namespace loopbak
