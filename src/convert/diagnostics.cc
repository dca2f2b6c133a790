/*
 * Builds the text lines of a run and keeps the count of messages left behind. Message lines go
 * through push, which stops storing them at a limit and counts the rest; lines about the run are
 * appended directly and bypass that limit. Each stored line has its kind at the same index in a
 * second vector, so both must grow and shrink together. retract can take a message's lines back,
 * and close turns the remaining counters into summary lines, so it belongs after the last message.
 */
#include "convert/diagnostics.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/status.h"

namespace loopbak {

// The count rises even when push drops the line at the limit, so kept() stays exact where lines()
// is cut short.
void Diagnostics::keptWithError(std::string_view path, std::string_view what, int error) {
  push(Kind::kKept, path, what, errorText(error));
  ++kept_;
}

void Diagnostics::keptWithReason(std::string_view path, std::string_view what,
                                 std::string_view reason) {
  push(Kind::kKept, path, what, reason);
  ++kept_;
}

void Diagnostics::keptAfterDelivery(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(Kind::kKeptAfterDelivery, path, what, reason);
  ++kept_;
}

// Delegates to the overload above, which does the counting; a second increment here would count
// the message twice.
void Diagnostics::keptAfterDelivery(std::string_view path, std::string_view what, int error) {
  keptAfterDelivery(path, what, errorText(error));
}

void Diagnostics::deliveredWithNote(std::string_view path, std::string_view what,
                                    std::string_view reason) {
  push(Kind::kNote, path, what, reason);
}

void Diagnostics::deliveredAndKept(std::string_view path, std::string_view what,
                                   std::string_view reason, KeptFor why) {
  push(Kind::kKeptAfterDelivery, path, what, reason);
  ++kept_;
  // The enumerator's value indexes keptFor_, firstReason_ and kKeptLines alike. Only the first
  // reason is stored, and the count includes messages whose own line was dropped.
  const auto index = static_cast<size_t>(why);
  if (keptFor_[index]++ == 0) firstReason_[index] = reason;
}

void Diagnostics::aboutRun(std::string line) {
  lines_.push_back(std::move(line));
  kinds_.push_back(Kind::kRun);
}

void Diagnostics::runFailure(std::string line) {
  lines_.push_back(std::move(line));
  kinds_.push_back(Kind::kRunFailure);
}

bool Diagnostics::isRunFailure(size_t index) const {
  return index < kinds_.size() && kinds_[index] == Kind::kRunFailure;
}

bool Diagnostics::retract(std::string_view path) {
  // With lines dropped, the list no longer shows whether this path was already delivered.
  if (omitted_ > 0) return false;
  // The colon after the path keeps "OUT/A" from matching a line about "OUT/AB".
  auto about = [&](size_t i) {
    const std::string& line = lines_[i];
    return kinds_[i] != Kind::kRun && kinds_[i] != Kind::kRunFailure &&
           line.size() > path.size() + 1 && line.compare(0, path.size(), path) == 0 &&
           line[path.size()] == ':';
  };
  // This scan finishes before anything is changed, so a refusal leaves lines and counters as they
  // were.
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (about(i) && kinds_[i] == Kind::kKeptAfterDelivery) return false;
  }
  size_t kept = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (!about(i) || kinds_[i] != Kind::kKept) {
      if (kept != i) {
        lines_[kept] = std::move(lines_[i]);
        kinds_[kept] = kinds_[i];
      }
      ++kept;
      continue;
    }
    --kept_;
    // Gives the line's place under the limit back to later messages.
    --messageLines_;
  }
  lines_.resize(kept);
  kinds_.resize(kept);
  return true;
}

namespace {

// What every later run does with the messages kept for one KeptFor, and what
// the sysop can do: for one message, and for more after their count. "#"
// stands for the first message's reason.
struct KeptLine {
  // The singular text carries its own "1"; the plural starts with a space because close puts the
  // count before it.
  std::string_view one, many;
};
// Rows must stay in the order of KeptFor's enumerators.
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
    lines_.push_back(std::move(line));
    kinds_.push_back(Kind::kRun);
    omitted_ = 0;
  }
  // The message lines say what failed; these say, once, what comes of it.
  std::string_view directory = outmsg.substr(0, outmsg.find_last_not_of("/\\") + 1);
  // A path made only of separators, such as "/", trims to nothing and is used as given.
  if (directory.empty()) directory = outmsg;
  for (size_t why = 0; why < std::size(kKeptLines); ++why) {
    // Resetting the count keeps a second close from repeating the line.
    const long long count = std::exchange(keptFor_[why], 0);
    if (count == 0) continue;
    std::string sentence(count == 1 ? kKeptLines[why].one : kKeptLines[why].many);
    if (size_t at = sentence.find('#'); at != std::string::npos) {
      sentence.replace(at, 1, firstReason_[why]);
    }
    std::string line(directory);
    line.append(": ").append(count == 1 ? "" : std::to_string(count)).append(sentence);
    lines_.push_back(std::move(line));
    kinds_.push_back(Kind::kRun);
  }
}

void Diagnostics::push(Kind kind, std::string_view path, std::string_view what,
                       std::string_view reason) {
  if (messageLines_ >= kLimit) {
    ++omitted_;
    return;
  }
  ++messageLines_;
  std::string line(path);
  line.append(": ").append(what).append(": ").append(reason);
  lines_.push_back(std::move(line));
  kinds_.push_back(kind);
}

}  // namespace loopbak
