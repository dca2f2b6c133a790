// The scan of OUTMSG: every ordinary file goes through the conversion once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "convert/conversion.h"

namespace loopbak {

// How a scan ended.
struct ScanOutcome {
  int stopSignal = 0;  // the signal that stopped it between two files, 0 when none
  int readError = 0;   // errno of a directory that could not be read, 0 when none
  std::vector<std::string> passedOver;  // files left alone for a "\\" in their names
};

// Hands each ordinary file of directory text `outmsg` (ending with a
// separator) to `conversion` in directory order, each once; a file that its
// pass leaves in place is not handed over again. Asks `stopSignal` before
// every file.
ScanOutcome scanLoop(const std::string& outmsg, Conversion& conversion,
                     const std::function<int()>& stopSignal);

}  // namespace loopbak
