#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <iostream>
#include <string>
#include <vector>

#include "driver/allocation_abort.h"
#include "driver/run.h"
#include "platform/stop_aware_output.h"
#include "platform/stop_signal.h"
#include "platform/sys.h"
#include "platform/system_log.h"
#include "platform/ticks.h"

int main(int argc, char** argv) {
  // A descriptor 0, 1 or 2 that the caller closed would be taken by the next
  // file opened, which the transcript or a diagnostic would then write into.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat info {};
    if (loopbak::sys::fstat(fd, &info) != 0 && loopbak::sys::open("/dev/null", O_RDWR) != fd) {
      return 1;
    }
  }
  loopbak::SystemLog systemLog;
  loopbak::installAllocationAbort(&systemLog);
  loopbak::installStopSignals();
  // A reader that goes away must not end the run before its diagnostics and
  // log lines are out; failed writes to it are simply lost.
  signal(SIGPIPE, SIG_IGN);
  // Above a file size limit a write then fails with EFBIG, and that one
  // message stays, instead of the signal ending the run for all the others.
  signal(SIGXFSZ, SIG_IGN);
  loopbak::MonotonicTicks ticks;
  loopbak::RunHost host;
  host.ticks = &ticks;
  host.stopSignal = loopbak::stopSignal;
  host.out = &std::cout;
  // Diagnostics go out the way the transcript does: a stop ends a wait for a full pipe.
  loopbak::StopAwareOutput errorOutput(2, host.stopSignal);
  std::ostream errorStream(&errorOutput);
  // When standard error is the journal, the log lines already reach it once.
  host.err = systemLog.toJournalStream() ? nullptr : &errorStream;
  host.log = [&systemLog](loopbak::LogLevel level, std::string_view line) {
    systemLog.send(level, line);
  };
  return loopbak::runLoopbak(std::vector<std::string>(argv, argv + argc), host);
}
