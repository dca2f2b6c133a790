// The spool of one test: the directories a run works on, in a temporary
// directory of their own.
#pragma once

#include <string>
#include <vector>

#include "console/console.h"
#include "console/progress_screen.h"
#include "support/scoped_temp_dir.h"

namespace loopbak::testing {

// outmsg/, inmsg/ with its parcel/, and files/ for the files that messages
// attach.
struct Spool {
  Spool();

  ScopedTempDir dir;
  std::string outmsg = dir / "outmsg/";  // ends with a separator, as the run names it
  std::string inmsg = dir / "inmsg/";

  // Writes `count` messages M0, M1, ... holding one line; gives their names.
  std::vector<std::string> fill(int count) const;
};

// The working screen a conversion under test reports its progress to.
struct WorkingScreen {
  Console console{80, 25, DisplayKind::kColour};
  ProgressScreen screen{console};
};

}  // namespace loopbak::testing
