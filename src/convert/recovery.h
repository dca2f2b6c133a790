// Start-up recovery, under the run's locks and before anything is
// converted: what the records of an earlier run (convert/deletion_record.h)
// say it delivered but had yet to delete is deleted first, and only then are
// the temporary files of a killed run swept from the work directories. A
// spool of the earlier layout is taken over on the way: its records in INMSG
// are finished as the ones in the work directory are, and its temporary
// files in INMSG and parcel swept (convert/old_layout.h). The order counts: a record tells a
// published message by its temporary inbound name being gone, so a sweep first would make every
// message it names look published.
#pragma once

#include "convert/spool.h"
#include "platform/status.h"

namespace loopbak {

// Flushes INMSG's entries before the first delivery of a run that has mail
// to deliver: a directory whose entries cannot be flushed would see each run
// publish its messages again and keep their sources. Fails when INMSG cannot
// be flushed; nothing can be delivered then. An idle run does without: it
// makes no flush at all.
Status makeInmsgDurable(const Spool& spool);

// Finishes the records of an earlier run (finishRecordedDeletions), then
// removes the temporary files of a killed run from INMSG's and parcel's work
// directories, and those of a run of the earlier layout from INMSG and
// parcel.
void recoverLeftovers(const Spool& spool);

// Does what the records of an earlier run say, deleting each file only while
// it is exactly what was delivered (and never a read-only one), the outbound
// messages first and their deletions flushed, then the attached files of
// those whose message went, flushed too; then removes the records. A record
// that is torn, or that another user could have written, is removed without
// being followed; one whose flush failed stays for the next run. Gives how
// many files it deleted.
long finishRecordedDeletions(const Spool& spool);

}  // namespace loopbak
