// The diagnostic lines of a run: one per message it leaves in OUTMSG, and the
// few about the run as a whole. The run gathers them all here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace loopbak {

// Why a delivered message stays in OUTMSG, so that every run delivers it
// again until the sysop acts.
enum class KeptFor {
  kReadOnly,         // the outbound file is read-only
  kNotDeletable,     // OUTMSG refuses the deletion (a read-only mount, no write permission)
  kAttachmentRetry,  // its attached file could not be moved; the next run tries again
};

// Lines of the form "PATH: WHAT FAILED: REASON", in the order they arose.
class Diagnostics {
 public:
  // A message stays in OUTMSG; `error` is an errno value, shown as the
  // system's text.
  void keptWithError(std::string_view path, std::string_view what, int error);
  // A message stays in OUTMSG, for a reason of the program's own.
  void keptWithReason(std::string_view path, std::string_view what, std::string_view reason);
  // A message reached INMSG but its source stays in OUTMSG (it changed, or
  // could not be deleted), for no reason the sysop must act on.
  void keptAfterDelivery(std::string_view path, std::string_view what, std::string_view reason);
  void keptAfterDelivery(std::string_view path, std::string_view what, int error);
  // A message was delivered all the same.
  void deliveredWithNote(std::string_view path, std::string_view what, std::string_view reason);
  // A message was delivered and stays in OUTMSG for the reason `why`; close
  // says once for each reason what every later run does and what the sysop
  // can do.
  void deliveredAndKept(std::string_view path, std::string_view what, std::string_view reason,
                        KeptFor why);
  // What this run did with the message at `path`, as far as it is to be
  // told again: kept by the exact path, not read back from the lines.
  enum class Outcome : char {
    kNone,              // nothing said: not passed, or delivered and gone
    kLeft,              // left in OUTMSG before it reached INMSG
    kDeliveredAndKept,  // in INMSG, and its source stays in OUTMSG
  };
  Outcome outcome(std::string_view path) const;
  // A writer finished the file at `path` again after this run left it, and
  // it is to be passed again: what the earlier pass said of it (the lines of
  // exactly this path, and its count among the kept) no longer holds, and is
  // taken back. False, taking nothing back, when this run already delivered
  // it and its source stayed: a second pass would deliver it twice.
  bool retract(std::string_view path);
  // A line about the run as a whole (a setting, a lock, a directory); a run
  // has only a few, so they are always listed and do not count to the limit.
  void aboutRun(std::string line);
  // Such a line about a fault of the run's own that the sysop must mend.
  void runFailure(std::string line);
  // Whether line `index` of lines() is such a fault.
  bool isRunFailure(size_t index) const;
  // Such a line that tells what the run did, nothing gone wrong in this run
  // (what the recovery finished of a run that did not end).
  void aboutRunInfo(std::string line);
  // Whether line `index` of lines() is such a line.
  bool isInfo(size_t index) const;
  // Ends the message lines: those beyond the limit are summed up in a line,
  // then each reason for which delivered messages stay has its line.
  void close(std::string_view outmsg);
  const std::vector<std::string>& lines() const { return lines_; }
  // How many messages are left in OUTMSG.
  long long kept() const { return kept_; }

  // The most message lines held, so that memory stays bounded however many fail.
  static constexpr size_t kLimit = 1000;

 private:
  enum class Kind : char { kRun, kRunFailure, kRunInfo, kKept, kKeptAfterDelivery, kNote };
  void push(Kind kind, std::string_view path, std::string_view what, std::string_view reason);
  void pushAboutRun(Kind kind, std::string line);

  // What the run did with each message it said something of, by a hash of
  // its exact path (a few bytes each, however long the path), and how many
  // of its lines were not listed.
  struct Said {
    Outcome outcome = Outcome::kNone;
    uint32_t omitted = 0;
  };
  static uint64_t key(std::string_view path);

  std::vector<std::string> lines_;
  std::vector<Kind> kinds_;         // one for each line
  std::vector<std::string> paths_;  // one for each line: the message's path, empty for the run's
  std::unordered_map<uint64_t, Said> said_;
  size_t messageLines_ = 0;
  long long kept_ = 0;
  long long omitted_ = 0;
  // For each KeptFor: how many messages, and the first one's reason.
  long long keptFor_[3] = {};
  std::string firstReason_[3];
};

}  // namespace loopbak
