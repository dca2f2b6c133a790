// A file held as a run holds a source it has read: through its directory,
// under a read lease or shared locks, with its stamp as it was read.
#pragma once

#include <string>

#include "convert/held_source.h"

namespace loopbak::testing {

// Holds `name` in host directory `directory` (ending with "/") as the run
// holds a file it has read. A failure to open or hold it fails the test.
HeldSource holdSource(const std::string& directory, const std::string& name);

}  // namespace loopbak::testing
