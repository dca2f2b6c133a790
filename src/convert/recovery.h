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

#include "convert/diagnostics.h"
#include "convert/spool.h"
#include "platform/status.h"

namespace loopbak {

// Flushes INMSG's entries before the first delivery of a run that has mail
// to deliver: a directory whose entries cannot be flushed would see each run
// publish its messages again and keep their sources. Fails when INMSG cannot
// be flushed; nothing can be delivered then. An idle run does without: it
// makes no flush at all.
Status makeInmsgDurable(const Spool& spool);

// What the recovery did.
struct Recovered {
  long messages = 0;        // outbound messages deleted
  long attachments = 0;     // attached files deleted
  bool unreadable = false;  // a record (or their directory) could not be read
};

// Finishes the records of an earlier run (finishRecordedDeletions), says
// what it did at info, then removes the temporary files of a killed run from
// INMSG's and parcel's work directories, and those of a run of the earlier
// layout from INMSG and parcel. False when a record could not be read: which
// messages it names is not known, so none may be converted (nor are the
// temporary files it may name swept).
bool recoverLeftovers(const Spool& spool, Diagnostics& diagnostics);

// Does what the records of an earlier run say, deleting each file only while
// it is exactly what was delivered (and never a read-only one), the outbound
// messages first, inside the held OUTMSG, and their deletions flushed, then
// the attached files of those whose message went, flushed too; then removes
// the records, in batches so that 10,000 of them cost a few flushes. A record
// is checked before it is followed (recordFault), and only one whose
// messages lie in this OUTMSG is followed. A record that is torn, or that
// another user could have written, is removed without being followed; one
// whose flush failed stays for the next run; one that cannot be read stays,
// is said at err, and makes the result's `unreadable` true.
Recovered finishRecordedDeletions(const Spool& spool, Diagnostics& diagnostics);

}  // namespace loopbak
