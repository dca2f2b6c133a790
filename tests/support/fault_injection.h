// Test control over the system layer: make the n-th call of a kind, or every
// call of a kind, fail with a chosen error, and trace the calls made. Linked
// into the tests only, through the layer's one hook.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/sys.h"

namespace loopbak::sys {

// Name of a call kind, as the trace writes it.
const char* callName(Call call);

// What the next calls should suffer. `nth` counts calls of `target` from 1
// after arming; 0 means every such call fails, -1 that none does (a trace).
struct Fault {
  Call target = Call::kAny;
  long nth = 0;
  int error = 0;
};

// Arms one fault and resets the call counters. An `action` runs at each
// struck call instead, which then goes ahead unless the fault has an error;
// callTrace().back() names that call, and the action's own calls go unseen.
void armFault(const Fault& fault, std::function<void()> action = nullptr);

// Removes any fault; calls succeed or fail on their own again.
void disarmFaults();

// Calls of `kind` seen since the last arm or disarm (kAny: all calls).
long callsSeen(Call kind);

// Whether the armed fault has struck at least once.
bool faultStruck();

// The calls seen since arming, in order: "rename PATH", "unlink PATH",
// "fsync PATH" (the path the descriptor was opened with), "open PATH", ...
const std::vector<std::string>& callTrace();

// While a fault (or a trace) is armed: the next read of a watch's events
// ends with the kernel's word that its queue overflowed (IN_Q_OVERFLOW),
// after whatever was queued.
void queueWatchOverflow();

// Disarms at the end of a scope, so a failing test leaves no fault behind.
class ScopedFault {
 public:
  explicit ScopedFault(const Fault& fault, std::function<void()> action = nullptr) {
    armFault(fault, std::move(action));
  }
  ~ScopedFault() { disarmFaults(); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

}  // namespace loopbak::sys
