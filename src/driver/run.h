// One run of the program, from the command line to the exit code.
#pragma once

#include "console/renderer.h"
#include "platform/ticks.h"
#include "services/text.h"

namespace loopbak {

// Runs LOOPBAK with these words and environment on this display; returns the
// exit code. Only main turns it into the process's end.
int runLoopbak(const ExpandContext& context, Renderer& renderer, TickSource& ticks);

}  // namespace loopbak
