// The spool of one test: the directories a run works on, in a temporary
// directory of their own.
#pragma once

#include <string>
#include <vector>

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

}  // namespace loopbak::testing
