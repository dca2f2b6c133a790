#include "driver/scan_loop.h"

#include "driver/file_set.h"

namespace loopbak {

ScanOutcome scanLoop(const std::string& outmsg, Conversion& conversion,
                     const std::function<int()>& stopSignal, std::string_view leaveReason) {
  ScanOutcome outcome;
  FileSet files(outmsg, [&conversion](const std::string& path) {
    conversion.leave(path, "a \"\\\" in the name would read as a separator");
  });
  // One pass of the directory: entries a pass leaves behind are behind the
  // search and so never come up again in this run.
  for (;;) {
    if (stopSignal && (outcome.stopSignal = stopSignal()) != 0) return outcome;
    if (!files.next()) break;
    if (leaveReason.empty()) {
      conversion.pass(*files.currentPath());
    } else {
      conversion.leave(*files.currentPath(), leaveReason);
    }
  }
  outcome.readFailure = files.failure();
  return outcome;
}

}  // namespace loopbak
