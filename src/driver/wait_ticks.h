// Waits counted in timer ticks.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ticks.h"

namespace loopbak {

// Waits `ticks` timer ticks, pausing between readings; a wait across midnight
// lasts its full length. Ends early, giving false, once `stopRequested` is true.
bool waitTicks(TickSource& source, uint32_t ticks, const std::function<bool()>& stopRequested);

}  // namespace loopbak
