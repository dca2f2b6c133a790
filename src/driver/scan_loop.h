// The scan of OUTMSG: every ordinary file goes through the conversion once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/conversion.h"
#include "platform/status.h"

namespace loopbak {

// How a scan ended.
struct ScanOutcome {
  int stopSignal = 0;    // the signal that stopped it between two files, 0 when none
  Status directoryRead;  // how reading the directory went
};

// At most this many rounds of mail finished during the run follow the scan.
constexpr int kArrivalRounds = 64;

// Hands each ordinary file of directory text `outmsg` (ending with a
// separator) to `conversion` in directory order, each once; a file that its
// pass leaves in place is not handed over again. Then, in at most
// kArrivalRounds rounds, the files that writers finished or moved in since
// the scan began and after their pass (a message passed over because its
// writer held it, one that arrived once the directory was read). Asks
// `stopSignal` before every file. A name holding a "\\" is left with a
// diagnostic. With a `leaveReason`, every file is left unconverted with it
// as its diagnostic, and nothing is watched; nor without `watch` (OUTMSG held
// no mail when the run began: an idle run ends within a few milliseconds,
// less than the end of a watch would cost it, and the next trigger starts a
// run of its own).
ScanOutcome scanLoop(const std::string& outmsg, Conversion& conversion,
                     const std::function<int()>& stopSignal, std::string_view leaveReason = {},
                     bool watch = true);

}  // namespace loopbak
