// One run of the program, from the command line to the exit code.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "console/renderer.h"
#include "platform/system_log.h"
#include "platform/ticks.h"

namespace loopbak {

// What a run takes from its surroundings: main gives the real ones, tests fakes.
struct RunHost {
  // Makes the display; called only when the parameter count is right, so the
  // usage text reaches an untouched terminal. Unset or nullptr: the display
  // that the terminal and the environment choose.
  std::function<std::unique_ptr<Renderer>()> makeRenderer;
  // The timer of the waits.
  TickSource* ticks = nullptr;
  // The signal that asked the run to stop, 0 when none.
  std::function<int()> stopSignal;
  // Standard output (the usage text) and standard error (the diagnostics).
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Takes the lines for the system log; may be empty.
  std::function<void(LogLevel, std::string_view)> log;
  // The most messages a delivery group holds; 0 (the program's): as many as
  // the descriptor limit allows. Tests set a few, to have many groups.
  size_t groupSize = 0;
  // The wall clock, in seconds, for what earlier runs said; unset: the
  // system's.
  std::function<time_t()> now;
};

// Runs LOOPBAK with the command line `arguments` (the program's path first)
// in the surroundings `host`; returns the exit code, which only main turns
// into the process's end. Raises the soft descriptor limit for the delivery
// in large groups.
int runLoopbak(const std::vector<std::string>& arguments, const RunHost& host);

}  // namespace loopbak
