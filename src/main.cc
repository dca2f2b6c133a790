#include <iostream>

#include "console/renderer.h"
#include "driver/allocation_abort.h"
#include "driver/command_line.h"
#include "driver/run.h"
#include "platform/stop_signal.h"
#include "platform/ticks.h"

int main(int argc, char** argv) {
  loopbak::installAllocationAbort();
  loopbak::installStopSignals();
  loopbak::MonotonicTicks ticks;
  loopbak::RunHost host;
  host.makeRenderer = loopbak::chooseRenderer;
  host.ticks = &ticks;
  host.stopSignal = loopbak::stopSignal;
  host.out = &std::cout;
  host.err = &std::cerr;
  return loopbak::runLoopbak(loopbak::commandWords(argc, argv), host);
}
