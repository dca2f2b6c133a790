// What earlier runs said about messages they left, remembered in OUTMSG's
// work directory, so that a run from cron mails the sysop only what is new:
// a message kept for a retry is said once, then at most once a day, however
// often the run comes round.
#pragma once

#include <cstdint>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "convert/diagnostics.h"

namespace loopbak {

class SaidBefore {
 public:
  // How long a line said stays unsaid.
  static constexpr time_t kQuietFor = 24 * 60 * 60;
  // The most lines remembered: a run has no more lines than this either.
  static constexpr size_t kMostLines = Diagnostics::kLimit + 16;
  // The file in the work directory.
  static constexpr const char* kFileName = "said";

  // What the work directory open on `workFd` remembers; nothing where it
  // holds nothing readable (a run then says everything, as before).
  static SaidBefore read(int workFd);

  // For each of `diagnostics`' lines, whether it may stay unsaid at `now`:
  // the same line was said less than a day ago. A fault of the run's own is
  // always said.
  std::vector<bool> quiet(const Diagnostics& diagnostics, time_t now) const;

  // Remembers this run's lines: said at `now`, or, where `quiet`, when they
  // were said before. Lines of earlier runs that this one no longer has are
  // forgotten, so that they are said anew should they come back. Goes
  // through a temporary name, so that a cut leaves the old or the new.
  void remember(int workFd, const Diagnostics& diagnostics, const std::vector<bool>& quiet,
                time_t now);

 private:
  std::unordered_map<uint64_t, int64_t> saidAt_;  // a line's hash -> when it was said
};

}  // namespace loopbak
