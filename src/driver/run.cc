#include "driver/run.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "console/console.h"
#include "console/progress_screen.h"
#include "convert/conversion.h"
#include "convert/delivery_group.h"
#include "convert/recovery.h"
#include "convert/spool.h"
#include "driver/command_line.h"
#include "driver/directory_checks.h"
#include "driver/directory_locks.h"
#include "driver/file_set.h"
#include "driver/run_state.h"
#include "driver/said_before.h"
#include "driver/scan_loop.h"
#include "driver/spool_owner.h"
#include "driver/usage.h"
#include "driver/wait_ticks.h"
#include "platform/sys.h"
#include "services/text.h"

namespace loopbak {
namespace {

// The pieces of a run once its display exists.
class Run {
 public:
  Run(const RunHost& host, Renderer& display)
      : host_(host), display_(display), console_(display), screen_(console_) {}

  int go(const std::vector<std::string>& words);

 private:
  int stop() const { return host_.stopSignal ? host_.stopSignal() : 0; }
  bool stopRequested() const { return stop() != 0; }
  void pauseFor(uint32_t ticks);
  void takeStop();
  int endRun();
  // The wait for another run's locks that the sysop chose.
  std::chrono::seconds lockWait();
  // Takes the run's locks; false when the run ends without converting.
  bool lock(Spool& spool);
  // Flushes INMSG before the first delivery; false (and said) when it
  // cannot be flushed: nothing can be delivered then.
  bool flushInmsg(const Spool& spool);
  // Converts what OUTMSG holds; gives the signal that stopped it, 0 when none.
  int convert(const Spool& spool, bool mailWaits, const std::string& leaveReason);
  // Decides which lines earlier runs already said, and remembers this run's,
  // in OUTMSG's work directory while the run holds its lock.
  void settleWhatIsSaid(const Spool& spool);

  const RunHost& host_;
  Renderer& display_;
  Console console_;
  ProgressScreen screen_;
  RunState state_;
  Diagnostics diagnostics_;
  long long deliveredAndKept_ = 0;
  // For each diagnostic line, whether an earlier run said it lately.
  std::vector<bool> quiet_;
  DirectoryLocks locks_;
};

// Waits are for a person watching; a transcript does not need them.
void Run::pauseFor(uint32_t ticks) {
  screen_.flush();
  if (display_.waits() && host_.ticks != nullptr) {
    waitTicks(*host_.ticks, ticks, [this] { return stopRequested(); });
  }
}

// A stop signal, whenever it came, decides the exit code.
void Run::takeStop() {
  if (int signal = stop(); signal != 0) state_.exitCode = 128 + signal;
}

// The summary for the system log: every message delivered, delivered but
// kept for another try, or not delivered at all; OUTMSG tells the spools of
// one host apart.
std::string summaryLine(long long processed, long long kept, long long deliveredAndKept, int code,
                        const std::string& outmsg) {
  return "run ended: " + std::to_string(processed - deliveredAndKept) + " delivered, " +
         std::to_string(deliveredAndKept) + " delivered and kept for a retry, " +
         std::to_string(kept - deliveredAndKept) + " not delivered, exit status " +
         std::to_string(code) + ", OUTMSG " + visibleText(outmsg);
}

// A run that failed (a check, the parameters, memory) is an error; one that
// a signal ended or that left messages is a warning.
LogLevel lineLevel(int code) {
  return code > kExitNormal && code < 128 ? LogLevel::kError : LogLevel::kWarning;
}

int Run::endRun() {
  // Whatever reads the output may be slow or gone; the next run need not wait for it.
  locks_.release();
  screen_.closed();
  if (host_.err != nullptr) {
    const std::vector<std::string>& lines = diagnostics_.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      // Cron mails what a run says: a line said lately is left unsaid.
      if (i < quiet_.size() && quiet_[i]) continue;
      *host_.err << "loopbak: " << visibleText(lines[i]) << '\n';
    }
    host_.err->flush();
  }
  takeStop();  // a stop that cut the output short
  int code = state_.exitCode & 0xFF;
  bool idle = code == kExitNormal && state_.processedCount == 0 && diagnostics_.kept() == 0 &&
              diagnostics_.lines().empty();
  if (host_.log && !idle) {
    host_.log(code == kExitNormal ? LogLevel::kInfo : lineLevel(code),
              summaryLine(state_.processedCount, diagnostics_.kept(), deliveredAndKept_, code,
                          state_.outmsg));
    const std::vector<std::string>& lines = diagnostics_.lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      // A line said lately warns no more; it stays in the journal at info.
      const bool lately = i < quiet_.size() && quiet_[i];
      host_.log(diagnostics_.isRunFailure(i)       ? LogLevel::kError
                : diagnostics_.isInfo(i) || lately ? LogLevel::kInfo
                                                   : lineLevel(code),
                visibleText(lines[i]));
    }
  }
  return code;
}

std::chrono::seconds Run::lockWait() {
  std::chrono::seconds wait = kDefaultLockWait;
  if (const char* text = std::getenv("LOOPBAK_LOCK_WAIT"); text != nullptr) {
    if (std::optional<std::chrono::seconds> value = parseLockWait(text)) {
      wait = *value;
    } else {
      diagnostics_.aboutRun(std::string("LOOPBAK_LOCK_WAIT=") + text +
                            ": not a number of seconds, " + std::to_string(wait.count()) + " used");
    }
  }
  return wait;
}

bool Run::lock(Spool& spool) {
  screen_.flush();  // "passed" shows while another run keeps us waiting
  const std::chrono::seconds wait = lockWait();
  // The work directories the run stages in are the ones it locks.
  spool.openWorkDirectories();
  if (!locks_.acquire(
          spool, [this] { return stopRequested(); }, wait)) {
    if (locks_.timedOut()) {
      // Cron starts the next run soon; one waiting without end would pile up behind it.
      diagnostics_.aboutRun(locks_.waitedPath() + ": lock: another run held it for more than " +
                            std::to_string(wait.count()) + " s (nothing converted)");
      screen_.noneProcessed();
    } else if (!locks_.lockStatus().ok()) {
      // Without its lock a run could deliver what another delivers too: a
      // work directory that is not the run's own, a read-only spool, a file
      // system without locks. The sysop must mend it.
      diagnostics_.runFailure(locks_.errorPath() + ": " + locks_.failureText() +
                              " (nothing converted)");
      screen_.noneProcessed();
    }
    return false;
  }
  // The BBS would take an old lock file left in its directory for mail.
  for (const std::string& left : locks_.leftOldLocks()) diagnostics_.runFailure(left);
  return true;
}

void Run::settleWhatIsSaid(const Spool& spool) {
  const int work = spool.outmsg().work ? spool.outmsg().work->fd() : -1;
  const time_t now = host_.now ? host_.now() : std::time(nullptr);
  SaidBefore said = SaidBefore::read(work);
  quiet_ = said.quiet(diagnostics_, now);
  said.remember(work, diagnostics_, quiet_, now);
}

bool Run::flushInmsg(const Spool& spool) {
  if (Status flushed = makeInmsgDurable(spool); !flushed.ok()) {
    diagnostics_.aboutRun(state_.inmsg + ": flush: " + flushed.errorText() +
                          " (nothing converted)");
    screen_.noneProcessed();
    return false;
  }
  return true;
}

int Run::convert(const Spool& spool, bool mailWaits, const std::string& leaveReason) {
  screen_.scanStarted();
  Conversion conversion(spool, state_.gtwnme, screen_, diagnostics_, host_.groupSize);
  ScanOutcome outcome = scanLoop(
      state_.outmsg, conversion, [this] { return stop(); }, leaveReason, mailWaits);
  conversion.finish();
  state_.processedCount = conversion.processed();
  deliveredAndKept_ = conversion.deliveredAndKept();
  if (!outcome.directoryRead.ok()) {
    diagnostics_.aboutRun(state_.outmsg + ": " + std::string(outcome.directoryRead.stepText()) +
                          ": " + outcome.directoryRead.errorText());
  }
  return outcome.stopSignal;
}

int Run::go(const std::vector<std::string>& words) {
  screen_.started();

  // Why the run failed, when it did: the transcript is often thrown away.
  std::vector<std::string> failures;
  if (checkDirectories(state_, words, screen_, &failures) != kExitNormal) {
    for (std::string& failure : failures) diagnostics_.aboutRun(std::move(failure));
    pauseFor(100);
    takeStop();
    return endRun();
  }

  // From here on every part of the run works on the directories as they
  // are resolved now, and a root run over another user's spool as that user.
  std::string refused;
  Spool spool = resolveAsSpoolOwner(state_.outmsg, state_.inmsg, &refused);
  if (!refused.empty()) {
    diagnostics_.runFailure(refused);
    screen_.noneProcessed();
  }
  if (!refused.empty() || !lock(spool)) {
    takeStop();
    return endRun();
  }
  // Whether OUTMSG holds any mail now: a run with none flushes nothing and
  // watches nothing.
  const bool mailWaits = FileSet(state_.outmsg).next();
  // An INMSG that is a file passes the check, but no message can go there:
  // the run names every message it leaves and ends as any run ends.
  std::string leaveReason;
  if (spool.inmsgIsNoDirectory()) {
    leaveReason = "INMSG " + state_.inmsg + " is not a directory";
  } else if (mailWaits && !flushInmsg(spool)) {
    // Only a run with mail to deliver flushes INMSG: an idle run makes no
    // flush at all.
    takeStop();
    return endRun();
  } else if (!recoverLeftovers(spool, diagnostics_)) {
    // What an earlier run left is finished before anything is converted;
    // a record that cannot be read may name any message as delivered.
    leaveReason = "a record of pending deletions could not be read";
  }

  const int signal = convert(spool, mailWaits, leaveReason);
  settleWhatIsSaid(spool);
  if (signal != 0) {
    state_.exitCode = 128 + signal;
    return endRun();
  }
  locks_.release();  // all is durable: the closing wait need not hold the next run
  screen_.finished();
  pauseFor(50);
  takeStop();
  return endRun();
}

}  // namespace

int runLoopbak(const std::vector<std::string>& arguments, const RunHost& host) {
  std::vector<std::string> words = parameterWords(arguments);
  if (int count = countParameters(words); count != kParameterCount) {
    // The usage text goes to standard output, which cron throws away.
    std::string failure = std::to_string(kParameterCount) +
                          " parameters needed (OUTMSG INMSG GTWNME), " + std::to_string(count) +
                          " given";
    int code = host.out != nullptr ? showUsage(*host.out) : kExitUsage;
    if (host.err != nullptr) *host.err << "loopbak: " << failure << std::endl;
    if (host.log) host.log(LogLevel::kError, failure);
    return code;
  }
  // The soft limit is often far below the hard one; delivery in large
  // groups holds a few descriptors per message.
  sys::raiseDescriptorLimit(descriptorsForFullGroups());
  std::unique_ptr<Renderer> renderer = host.makeRenderer ? host.makeRenderer() : nullptr;
  if (!renderer) renderer = chooseRenderer(host.stopSignal);
  Run run(host, *renderer);
  return run.go(words);
}

}  // namespace loopbak
