/*
 * Collects a run's diagnostic lines and counts, and can take back what was said of one message.
 * Lines, kinds and paths lie in three parallel vectors, so code that adds or removes a line must
 * treat all three alike. Message lines go through push, which stops listing at kLimit but goes on
 * counting; said_ holds outcomes and unlisted counts by path hash, from which retract undoes them.
 * Retractions come before close, which turns the remaining counts into lines and zeroes them.
 */
#include "convert/diagnostics.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/status.h"
#include "services/content_hash.h"

namespace loopbak {

void Diagnostics::keptWithError(std::string_view path, std::string_view what, int error) {
  keptWithReason(path, what, errorText(error));
}

void Diagnostics::keptWithReason(std::string_view path, std::string_view what,
                                 std::string_view reason) {
  push(Kind::kKept, path, what, reason);
  // Counted whether or not push listed the line, so kept() also covers messages beyond the limit.
  ++kept_;
  Said& said = said_[key(path)];
  // Only kNone is raised: a path already marked kDeliveredAndKept keeps that mark, or retract
  // would allow a second delivery.
  if (said.outcome == Outcome::kNone) said.outcome = Outcome::kLeft;
}

void Diagnostics::keptAfterDelivery(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(Kind::kKeptAfterDelivery, path, what, reason);
  ++kept_;
  // Set outright, over an earlier kLeft too; from here on retract refuses this path.
  said_[key(path)].outcome = Outcome::kDeliveredAndKept;
}

void Diagnostics::keptAfterDelivery(std::string_view path, std::string_view what, int error) {
  keptAfterDelivery(path, what, errorText(error));
}

void Diagnostics::deliveredWithNote(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(Kind::kNote, path, what, reason);
}

void Diagnostics::deliveredAndKept(std::string_view path, std::string_view what,
                                   std::string_view reason, KeptFor why) {
  keptAfterDelivery(path, what, reason);
  const auto index = static_cast<size_t>(why);
  // The old count is tested, so only the first message's reason is stored. The index follows the
  // order of KeptFor, which kKeptLines must share.
  if (keptFor_[index]++ == 0) firstReason_[index] = reason;
}

void Diagnostics::aboutRun(std::string line) { pushAboutRun(Kind::kRun, std::move(line)); }

void Diagnostics::runFailure(std::string line) { pushAboutRun(Kind::kRunFailure, std::move(line)); }

void Diagnostics::aboutRunInfo(std::string line) { pushAboutRun(Kind::kRunInfo, std::move(line)); }

bool Diagnostics::isRunFailure(size_t index) const {
  return index < kinds_.size() && kinds_[index] == Kind::kRunFailure;
}

bool Diagnostics::isInfo(size_t index) const {
  return index < kinds_.size() && kinds_[index] == Kind::kRunInfo;
}

uint64_t Diagnostics::key(std::string_view path) { return fastHashOf(path); }

Diagnostics::Outcome Diagnostics::outcome(std::string_view path) const {
  auto found = said_.find(key(path));
  return found == said_.end() ? Outcome::kNone : found->second.outcome;
}

bool Diagnostics::retract(std::string_view path) {
  auto found = said_.find(key(path));
  if (found == said_.end()) return true;
  if (found->second.outcome == Outcome::kDeliveredAndKept) return false;
  // What a pass that left the message said (why it stays, and any note on
  // its attachment) goes: a new pass says its own. The notes of a message
  // delivered and gone stay with it.
  const bool left = found->second.outcome == Outcome::kLeft;
  // An entry with the outcome kNone comes from unlisted notes; their count stays in omitted_, as
  // listed notes stay in lines_.
  if (left) {
    --kept_;
    omitted_ -= found->second.omitted;
  }
  said_.erase(found);
  size_t kept = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    const bool taken =
        (kinds_[i] == Kind::kKept || (left && kinds_[i] == Kind::kNote)) && paths_[i] == path;
    if (!taken) {
      // Remaining lines move down over the gaps in their old order; the test avoids moving a
      // string onto itself, which could lose its text.
      if (kept != i) {
        lines_[kept] = std::move(lines_[i]);
        kinds_[kept] = kinds_[i];
        paths_[kept] = std::move(paths_[i]);
      }
      ++kept;
      continue;
    }
    // Makes room under kLimit again, so a later message line can be listed.
    --messageLines_;
  }
  lines_.resize(kept);
  kinds_.resize(kept);
  paths_.resize(kept);
  return true;
}

namespace {

// What every later run does with the messages kept for one KeptFor, and what
// the sysop can do: for one message, and for more after their count. "#"
// stands for the first message's reason.
struct KeptLine {
  // The plural text starts with a blank because close puts the count before it; the singular
  // contains its own.
  std::string_view one, many;
};
constexpr KeptLine kKeptLines[] = {
    {"1 read-only message was delivered and stays in OUTMSG: every run delivers it again "
     "until it is made writable (chmod u+w) or removed",
     " read-only messages were delivered and stay in OUTMSG: every run delivers them again "
     "until they are made writable (chmod u+w) or removed"},
    {"1 message was delivered and stays in OUTMSG, which refuses deletions (#): every run "
     "delivers it again until OUTMSG is mounted read-write or the run's user may write to it",
     " messages were delivered and stay in OUTMSG, which refuses deletions (#): every run "
     "delivers them again until OUTMSG is mounted read-write or the run's user may write to it"},
    {"1 message was delivered with a notice and stays in OUTMSG to try its attachment again: "
     "every run delivers it again until the attachment can be moved or the message is "
     "removed from OUTMSG",
     " messages were delivered with a notice and stay in OUTMSG to try their attachments "
     "again: every run delivers them again until their attachments can be moved or the "
     "messages are removed from OUTMSG"},
};

}  // namespace

void Diagnostics::close(std::string_view outmsg) {
  if (omitted_ != 0) {
    std::string line(outmsg);
    line.append(": ").append(std::to_string(omitted_)).append(" more diagnostics: ");
    line.append("not listed after the first ").append(std::to_string(kLimit));
    pushAboutRun(Kind::kRun, std::move(line));
    omitted_ = 0;
  }
  // The message lines say what failed; these say, once, what comes of it.
  std::string_view directory = outmsg.substr(0, outmsg.find_last_not_of("/\\") + 1);
  // Empty when outmsg is nothing but separators: find_last_not_of gives npos, and npos + 1 wraps
  // to 0. "/" is then shown as it stands, while "out/" becomes "out".
  if (directory.empty()) directory = outmsg;
  for (size_t why = 0; why < std::size(kKeptLines); ++why) {
    const long long count = std::exchange(keptFor_[why], 0);
    if (count == 0) continue;
    std::string sentence(count == 1 ? kKeptLines[why].one : kKeptLines[why].many);
    // Done before the directory is put in front, so a "#" in a path such as "out#1" is left alone.
    if (size_t at = sentence.find('#'); at != std::string::npos) {
      sentence.replace(at, 1, firstReason_[why]);
    }
    std::string line(directory);
    line.append(": ").append(count == 1 ? "" : std::to_string(count)).append(sentence);
    pushAboutRun(Kind::kRun, std::move(line));
  }
}

void Diagnostics::pushAboutRun(Kind kind, std::string line) {
  lines_.push_back(std::move(line));
  kinds_.push_back(kind);
  paths_.emplace_back();
}

void Diagnostics::push(Kind kind, std::string_view path, std::string_view what,
                       std::string_view reason) {
  // From here a line is only counted: in total for close, and per path so that retract can
  // subtract that path's share.
  if (messageLines_ >= kLimit) {
    ++omitted_;
    ++said_[key(path)].omitted;
    return;
  }
  ++messageLines_;
  std::string line(path);
  line.append(": ").append(what).append(": ").append(reason);
  lines_.push_back(std::move(line));
  kinds_.push_back(kind);
  paths_.emplace_back(path);
}

}  // namespace loopbak
