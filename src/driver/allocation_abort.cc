/*
 * Ends the run from the new-handler: fixed texts go out by write(2) and to the log kept in a
 * static, then _exit leaves without destructors or exit handlers.
 */
#include "driver/allocation_abort.h"

#include <unistd.h>

#include <new>

#include "driver/run_state.h"

namespace loopbak {

namespace {

SystemLog* abortLog = nullptr;

// write(2) needs no memory; stdio might.
void writeAll(int fd, const char* text, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, text, left);
    if (n <= 0) break;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

constexpr char kFailureLine[] = "loopbak: memory refused, run aborted\n";
// The newline takes the place of the second terminator: 10 + 28 = 38 bytes on both sides.
static_assert(sizeof kFailureLine == sizeof "loopbak: " + sizeof kAllocationFailure);

}  // namespace

void allocationAbort() {
  writeAll(1, kAllocationMessage, sizeof kAllocationMessage - 1);
  writeAll(2, kFailureLine, sizeof kFailureLine - 1);
  if (abortLog != nullptr) abortLog->sendWithoutMemory(kAllocationFailure);
  _exit(kExitNoMemory);
}

void installAllocationAbort(SystemLog* log) {
  abortLog = log;
  std::set_new_handler(allocationAbort);
}

}  // namespace loopbak
