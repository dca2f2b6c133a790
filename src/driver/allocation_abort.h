// The end of a run whose memory request was refused.
#pragma once

namespace loopbak {

// The one line written, without a line end, when memory is refused.
inline constexpr char kAllocationMessage[] = "LOOPBAK: not enough memory, run aborted";

// Writes the message to standard output and ends the process with code 8 at
// once: nothing can be relied on once memory is gone.
[[noreturn]] void allocationAbort();

// Makes every refused allocation end the run through allocationAbort.
void installAllocationAbort();

}  // namespace loopbak
