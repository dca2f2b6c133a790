#include "convert/held_source.h"

namespace loopbak {

bool HeldSource::unchanged() const {
  return unchangedSince(entry, stamp) && stillAsHeld(hold.get(), readHold);
}

Deletion HeldSource::deleteIfUnchanged() {
  // A writer who opened the file since it was read may have changed it
  // within one tick of its time stamps.
  Deletion outcome = writerOpened(hold.get(), readHold) ? Deletion{true, {}}
                                                        : loopbak::deleteIfUnchanged(entry, stamp);
  if (!outcome.changed && outcome.status.ok()) hold.close();
  return outcome;
}

}  // namespace loopbak
