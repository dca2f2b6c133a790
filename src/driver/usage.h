// The usage text for a wrong parameter count.
#pragma once

#include <ostream>

namespace loopbak {

// Writes the usage text as plain lines and gives the exit code 1.
int showUsage(std::ostream& out);

}  // namespace loopbak
