// Runs LOOPBAK inside the test's process, where the call hook (the faults,
// the call trace, the power-cut model) sees every call the run makes, with
// a timer that moves only when the run pauses.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "console/renderer.h"
#include "platform/system_log.h"
#include "support/fake_ticks.h"

namespace loopbak::testing {

struct InProcessRun {
  // Makes each run's display; unset: a RecordingRenderer.
  std::function<std::unique_ptr<Renderer>()> makeRenderer;
  // The stop signal the run asks for; unset: none ever comes.
  std::function<int()> stop;
  // The largest delivery group; 0: as the descriptor limit allows.
  size_t groupSize = 0;
  FakeTicks ticks;
  // The wall clock the runs see, in seconds; unset: the system's.
  std::function<time_t()> now;
  // What the runs wrote, gathered over every run since the test cleared them.
  std::ostringstream out, err;
  std::vector<std::pair<LogLevel, std::string>> logged;

  // Runs with the command line `args` (the program's name is put before
  // them); gives the exit code.
  int run(const std::vector<std::string>& args);
};

}  // namespace loopbak::testing
