#include "driver/run.h"

// Placeholder until the driver lands.
namespace loopbak {
int runLoopbak(const ExpandContext&, Renderer&, TickSource&) { return 0; }
}  // namespace loopbak
