// The usage text for a wrong parameter count.
#pragma once

#include <ostream>
#include <string_view>

namespace loopbak {

// The 18 lines of the usage text, in order ("" for an empty line).
extern const std::string_view kUsageLines[18];

// Writes the usage text as plain lines and gives the exit code 1.
int showUsage(std::ostream& out);

}  // namespace loopbak
