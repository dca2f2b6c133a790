// The diagnostic lines of a run: one per message it leaves in OUTMSG, and the
// few about the run as a whole. The run gathers them all here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace loopbak {

// Lines of the form "PATH: WHAT FAILED: REASON", in the order they arose.
class Diagnostics {
 public:
  // A message stays in OUTMSG; `error` is an errno value, shown as the
  // system's text.
  void keptWithError(std::string_view path, std::string_view what, int error);
  // A message stays in OUTMSG, for a reason of the program's own.
  void keptWithReason(std::string_view path, std::string_view what, std::string_view reason);
  // A message reached INMSG but its source stays in OUTMSG (it changed, or
  // could not be deleted, or waits for its attachment).
  void keptAfterDelivery(std::string_view path, std::string_view what, std::string_view reason);
  void keptAfterDelivery(std::string_view path, std::string_view what, int error);
  // A message was delivered all the same.
  void deliveredWithNote(std::string_view path, std::string_view what, std::string_view reason);
  // A writer finished the file at `path` again after this run left it, and
  // it is to be passed again: what the earlier pass kept it for no longer
  // holds, and is taken back. False, taking nothing back, when that pass had
  // already delivered it (a second pass would deliver it twice) or its lines
  // were not all listed.
  bool retract(std::string_view path);
  // A line about the run as a whole (a setting, a lock, a directory); a run
  // has only a few, so they are always listed and do not count to the limit.
  void aboutRun(std::string line);
  // Ends the message lines: those beyond the limit are summed up in a last line.
  void close(std::string_view outmsg);
  const std::vector<std::string>& lines() const { return lines_; }
  // How many messages are left in OUTMSG.
  long long kept() const { return kept_; }

  // The most message lines held, so that memory stays bounded however many fail.
  static constexpr size_t kLimit = 1000;

 private:
  enum class Kind : char { kRun, kKept, kKeptAfterDelivery, kNote };
  void push(Kind kind, std::string_view path, std::string_view what, std::string_view reason);

  std::vector<std::string> lines_;
  std::vector<Kind> kinds_;  // one for each line
  size_t messageLines_ = 0;
  long long kept_ = 0;
  long long omitted_ = 0;
};

}  // namespace loopbak
