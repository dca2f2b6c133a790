// The names that runs of the earlier layout kept in OUTMSG, INMSG and parcel
// themselves, where a DOS BBS takes every one of them for mail. A run takes
// such a spool over once: it waits for a run of that layout still going,
// finishes its records, sweeps its temporary files and removes its locks.
// Nothing of the run's own is ever made under these names now.
#pragma once

#include <string_view>

namespace loopbak {

// The lock file in OUTMSG and in INMSG.
inline constexpr std::string_view kOldRunLockName = ".loopbak.lock";
// The records of pending deletions in INMSG; the temporary names they give
// for the inbound files stood in INMSG too.
inline constexpr std::string_view kOldRecordPrefix = ".loopbak.pending-";
// The temporary files of inbound and parcel files, in INMSG and parcel.
inline constexpr std::string_view kOldTempPrefix = ".loopbak-";

}  // namespace loopbak
