// The end of a run whose memory request was refused.
#pragma once

#include "platform/system_log.h"

namespace loopbak {

// The one line written, without a line end, when memory is refused.
inline constexpr char kAllocationMessage[] = "LOOPBAK: not enough memory, run aborted";

// The line for standard error and the system log, where cron and the journal
// see it.
inline constexpr char kAllocationFailure[] = "memory refused, run aborted";

// Writes the message to standard output, the failure to standard error and
// the log, and ends the process with code 8 at once: nothing can be relied
// on once memory is gone.
[[noreturn]] void allocationAbort();

// Makes every refused allocation end the run through allocationAbort; `log`
// (may be null) must outlive the run.
void installAllocationAbort(SystemLog* log = nullptr);

}  // namespace loopbak
