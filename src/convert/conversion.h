// The conversion of the outbound messages of one run: one pass per message,
// delivered in durable groups.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "console/conversion_progress.h"
#include "convert/diagnostics.h"
#include "convert/spool.h"

namespace loopbak {

// Converts the files the scan hands over, its diagnostic lines into the
// run's. Its destructor does not deliver: the driver calls finish().
class Conversion {
 public:
  // Works on `spool`, which outlives it, for gateway `gtwnme` (in capitals),
  // delivering in groups of at most `groupSize` messages (0: as many as the
  // descriptor limit allows).
  Conversion(const Spool& spool, std::string_view gtwnme, ConversionProgress& progress,
             Diagnostics& diagnostics, size_t groupSize = 0);
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Runs the message pass over the file at `sourcePath` (OUTMSG's path and a
  // name as the directory gives it).
  void pass(const std::string& sourcePath);
  // Passes the file at `sourcePath` once more, when a writer finished it
  // after this run left it, or the run looks at the whole directory again:
  // not when the run delivered it and its source stayed (Diagnostics keeps
  // what the run did with each message by its path), as a second pass would
  // deliver it twice.
  void passAgain(const std::string& sourcePath);
  // Leaves the file at `sourcePath` in OUTMSG unconverted, with a diagnostic
  // line that gives `reason`.
  void leave(const std::string& sourcePath, std::string_view reason);
  // Delivers the pending group, ends the source deletions still in flight
  // and makes every deletion durable (DeliveryGroup::flushDeletions); more
  // passes may follow.
  void deliverPending();
  // Delivers what is pending and closes the run's diagnostics.
  void finish();
  // Messages completed so far.
  long long processed() const;
  // Messages that reached INMSG but stay in OUTMSG, to be tried again.
  long long deliveredAndKept() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace loopbak
