#include "driver/scan_loop.h"

#include "driver/file_set.h"

namespace loopbak {

ScanOutcome scanLoop(const std::string& outmsg, Conversion& conversion,
                     const std::function<int()>& stopSignal) {
  ScanOutcome outcome;
  FileSet files(outmsg);
  // One pass of the directory: entries a pass leaves behind are behind the
  // search and so never come up again in this run.
  for (;;) {
    if (stopSignal && (outcome.stopSignal = stopSignal()) != 0) return outcome;
    if (!files.next()) break;
    conversion.pass(*files.loopValue());
  }
  outcome.readError = files.error();
  outcome.passedOver = files.passedOver();
  return outcome;
}

}  // namespace loopbak
