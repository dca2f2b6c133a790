// The checks on the three parameters before any file is touched.
#pragma once

#include <string>
#include <vector>

#include "console/progress_screen.h"
#include "driver/run_state.h"

namespace loopbak {

// Removes one final separator unless a ":" stands right before it.
void stripTrailingSeparator(std::string& text);

// Adds a separator unless the text ends with one: "\" in DOS form, else "/".
void appendTrailingSeparator(std::string& text);

// Whether two existing paths name one file or directory (same device and
// inode), whatever their texts.
bool sameDirectory(const std::string& a, const std::string& b);

// Takes the parameters (words[1..3]) into `state` in their final forms and
// tests them, every test showing its own line on failure; the bell follows a
// failure. OUTMSG fails the equality test also as INMSG itself under another
// name, or as INMSG's parcel. Gives the exit code so far: 0 when all passed
// ("passed" is shown), else 2, 3 or 4, the last failing test winning. Each
// failed test adds a sentence to `failures` when given.
int checkDirectories(RunState& state, const std::vector<std::string>& words, ProgressScreen& screen,
                     std::vector<std::string>* failures = nullptr);

}  // namespace loopbak
