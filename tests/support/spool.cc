/*
 * Creates a test's spool directories and fills outmsg with small messages.
 */
#include "support/spool.h"

#include <sys/stat.h>

namespace loopbak::testing {

Spool::Spool() {
  // mkdir makes one level at a time, so "inmsg" must come before "inmsg/parcel".
  for (auto d : {"outmsg", "inmsg", "inmsg/parcel", "files"}) mkdir((dir / d).c_str(), 0777);
}

std::vector<std::string> Spool::fill(int count) const {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back(
        std::string("M").append(std::to_string(i)));  // the + form trips -Wrestrict in GCC 12
    writeFile(outmsg + names.back(), "x\r\n");
  }
  return names;
}

}  // namespace loopbak::testing
