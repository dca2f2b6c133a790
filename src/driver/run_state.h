// The driver's record of one run.
#pragma once

#include <string>

namespace loopbak {

// The process's exit codes.
enum ExitCode : int {
  kExitNormal = 0,
  kExitUsage = 1,
  kExitNoOutmsg = 2,
  kExitNoInmsg = 3,
  kExitSameDirectory = 4,
  kExitNoMemory = 8,
};

// Everything the run keeps from start to end.
struct RunState {
  int exitCode = kExitNormal;    // the process ends with its low byte
  long long processedCount = 0;  // messages converted; never wraps
  std::string outmsg;            // ends with a separator once the checks passed
  std::string inmsg;             // likewise
  std::string gtwnme;            // in capitals once the checks passed
};

}  // namespace loopbak
