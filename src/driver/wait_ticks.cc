#include "driver/wait_ticks.h"

namespace loopbak {

bool waitTicks(TickSource& source, uint32_t ticks, const std::function<bool()>& stopRequested) {
  uint32_t target = source.read().ticks + ticks;
  for (;;) {
    if (stopRequested && stopRequested()) return false;
    TickReading now = source.read();
    if (now.midnightPassed) {
      // A reading may come only after both the target and midnight have
      // passed; then the target lies in the old day and the wait is over.
      target = target >= kTicksPerDay ? target - kTicksPerDay : 0;
      continue;
    }
    if (now.ticks >= target) return true;
    source.pause();
  }
}

}  // namespace loopbak
