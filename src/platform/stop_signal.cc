/*
 * Keeps the first stop signal in a flag that the run polls.
 */
#include "platform/stop_signal.h"

#include <signal.h>

#include <initializer_list>

namespace loopbak {
namespace {

volatile sig_atomic_t requested = 0;

void onStop(int signal) {
  // Later signals leave the first one in place.
  if (requested == 0) requested = signal;
}

}  // namespace

void installStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int stopSignal() { return requested; }

}  // namespace loopbak
