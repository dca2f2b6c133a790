#include "driver/scan_loop.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <optional>

#include "driver/file_set.h"
#include "platform/directory_watch.h"
#include "platform/host_path.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

// Whether `name` in host directory `directory` is still an ordinary file.
bool stillOrdinary(const std::string& directory, const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('\\') != std::string::npos) return false;
  struct stat info {};
  return sys::fstatat(AT_FDCWD, (directory + "/" + name).c_str(), &info, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         S_ISREG(info.st_mode);
}

// One scan of OUTMSG, then the rounds of what arrived after it.
class Scan {
 public:
  Scan(const std::string& outmsg, Conversion& conversion, const std::function<int()>& stopSignal,
       std::string_view leaveReason)
      : outmsg_(outmsg),
        host_(hostPath(outmsg)),
        conversion_(conversion),
        stopSignal_(stopSignal),
        leaveReason_(leaveReason) {}

  // Mail whose writer finishes while the run is under way is this run's too:
  // the watch begins before the directory is read.
  void watch() {
    if (leaveReason_.empty() && host_) watch_ = std::make_unique<DirectoryWatch>(*host_);
  }

  // One pass of the directory: entries a pass leaves behind are behind the
  // search and so never come up again in it. Once more after the watch lost
  // names (`again`), each file is passed as a finished one is: never one
  // that this run delivered and that stays. False when a stop came.
  bool wholeDirectory(bool again = false) {
    FileSet files(outmsg_, [this](const std::string& path) {
      conversion_.leave(path, "a \"\\\" in the name would read as a separator");
    });
    for (;;) {
      if (stopped()) return false;
      if (!files.next()) break;
      if (leaveReason_.empty()) {
        passing(*files.currentPath());
        if (again) {
          conversion_.passAgain(*files.currentPath());
        } else {
          conversion_.pass(*files.currentPath());
        }
      } else {
        conversion_.leave(*files.currentPath(), leaveReason_);
      }
    }
    outcome_.directoryRead = files.readStatus();
    return true;
  }

  // Then what was finished since, in rounds: each round first delivers what
  // is pending, so a name never has two messages in work. A name comes up
  // again only when a writer finished it after the watch was last read; the
  // watch is read here alone, so a writer that finished a message while the
  // scan had yet to reach it may bring it up once more, at the cost of a
  // look (one delivered and gone) or a pass (one kept for a retry). Writers
  // that never stop cannot keep the run going for ever.
  void arrivals() {
    if (!watch_ || !watch_->active()) return;
    for (int round = 0; round < kArrivalRounds; ++round) {
      conversion_.deliverPending();
      watch_->collect();
      if (watch_->takeOverflow()) {
        // Names were lost: only the whole directory tells what is there.
        if (!wholeDirectory(true)) return;
        continue;
      }
      std::string name;
      if (!watch_->take(&name)) break;
      do {
        if (stopped()) return;
        if (!stillOrdinary(*host_, name)) continue;
        passing(outmsg_ + name);
        conversion_.passAgain(outmsg_ + name);
      } while (watch_->take(&name));
    }
  }

  const ScanOutcome& outcome() const { return outcome_; }

 private:
  bool stopped() { return stopSignal_ && (outcome_.stopSignal = stopSignal_()) != 0; }

  // A pass is about to see what was written of the file at `path` so far:
  // what the watch noted of it is done with. The watch is not read for it:
  // mostly nothing waits there, and the read would find nothing.
  void passing(const std::string& path) {
    if (watch_) watch_->passing(path.substr(outmsg_.size()));
  }

  const std::string& outmsg_;
  const std::optional<std::string> host_;
  Conversion& conversion_;
  const std::function<int()>& stopSignal_;
  const std::string_view leaveReason_;
  std::unique_ptr<DirectoryWatch> watch_;
  ScanOutcome outcome_;
};

}  // namespace

ScanOutcome scanLoop(const std::string& outmsg, Conversion& conversion,
                     const std::function<int()>& stopSignal, std::string_view leaveReason,
                     bool watchForArrivals) {
  Scan scan(outmsg, conversion, stopSignal, leaveReason);
  if (watchForArrivals) scan.watch();
  if (scan.wholeDirectory()) scan.arrivals();
  return scan.outcome();
}

}  // namespace loopbak
