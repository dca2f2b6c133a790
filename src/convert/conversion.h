// The conversion of the outbound messages of one run: one pass per message,
// delivered in durable groups.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console/progress_screen.h"

namespace loopbak {

// What the conversion needs from the checks.
struct ConversionSettings {
  std::string outmsg;  // ends with a separator
  std::string inmsg;   // ends with a separator
  std::string gtwnme;  // in capitals
};

// Converts the files the scan hands over. Its destructor does not deliver:
// the driver calls finish().
class Conversion {
 public:
  Conversion(const ConversionSettings& settings, ProgressScreen& screen);
  ~Conversion();
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;

  // Runs the message pass over the file at `sourcePath` (outmsg + name).
  void pass(const std::string& sourcePath);
  // Leaves the file at `sourcePath` in OUTMSG unconverted, with a diagnostic
  // line that gives `reason`.
  void leave(const std::string& sourcePath, std::string_view reason);
  // Makes every pending message durable and removes its sources.
  void finish();
  // Messages completed so far.
  long long processed() const;
  // Messages that the run leaves in OUTMSG.
  long long kept() const;
  // Of those, the ones that reached INMSG all the same (to be tried again).
  long long deliveredAndKept() const;
  // One line per message left in OUTMSG ("PATH: WHAT FAILED: REASON"), and
  // one per attachment line that moved nothing in a delivered message.
  const std::vector<std::string>& diagnostics() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace loopbak
