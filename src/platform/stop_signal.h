// SIGINT, SIGTERM and SIGHUP ask the run to stop at the next safe point.
#pragma once

namespace loopbak {

// Installs the handlers (without SA_RESTART, so a blocking wait returns).
void installStopSignals();

// The signal that asked the run to stop, 0 when none has.
int stopSignal();

}  // namespace loopbak
