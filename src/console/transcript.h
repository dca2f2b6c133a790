// The plain-text record of a final screen that a run without a terminal writes.
#pragma once

#include <string>

#include "console/grid.h"

namespace loopbak {

// Every row that is not blank, in order, frame borders blanked, trimmed, each ending in "\n".
std::string transcript(const Grid& grid);

}  // namespace loopbak
