#include "convert/held_source.h"

namespace loopbak {

bool HeldSource::unchanged() const {
  return unchangedSince(entry, stamp) && stillAsHeld(hold.get(), readHold);
}

Deletion HeldSource::deleteIfUnchanged() {
  Deletion outcome = unlinkIfUnchanged();
  closeIfDeleted(outcome);
  return outcome;
}

Deletion HeldSource::unlinkIfUnchanged() {
  // A writer who opened the file since it was read may have changed it
  // within one tick of its time stamps.
  return writerOpened(hold.get(), readHold) ? Deletion{true, {}}
                                            : loopbak::deleteIfUnchanged(entry, stamp);
}

void HeldSource::closeIfDeleted(const Deletion& outcome) {
  if (!outcome.changed && outcome.status.ok()) hold.close();
}

}  // namespace loopbak
