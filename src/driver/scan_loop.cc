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

}  // namespace

ScanOutcome scanLoop(const std::string& outmsg, Conversion& conversion,
                     const std::function<int()>& stopSignal, std::string_view leaveReason,
                     bool watchForArrivals) {
  ScanOutcome outcome;
  auto stopped = [&] { return stopSignal && (outcome.stopSignal = stopSignal()) != 0; };
  // Mail whose writer finishes while the run is under way is this run's too:
  // the watch begins before the directory is read.
  std::optional<std::string> host = hostPath(outmsg);
  std::unique_ptr<DirectoryWatch> watch;
  if (leaveReason.empty() && host && watchForArrivals) {
    watch = std::make_unique<DirectoryWatch>(*host);
  }
  auto passing = [&](const std::string& path) {
    if (watch) {
      watch->collect();
      watch->passing(path.substr(outmsg.size()));
    }
  };

  // One pass of the directory: entries a pass leaves behind are behind the
  // search and so never come up again in it.
  auto wholeDirectory = [&] {
    FileSet files(outmsg, [&conversion](const std::string& path) {
      conversion.leave(path, "a \"\\\" in the name would read as a separator");
    });
    for (;;) {
      if (stopped()) return false;
      if (!files.next()) break;
      if (leaveReason.empty()) {
        passing(*files.currentPath());
        conversion.pass(*files.currentPath());
      } else {
        conversion.leave(*files.currentPath(), leaveReason);
      }
    }
    outcome.directoryRead = files.readStatus();
    return true;
  };
  if (!wholeDirectory()) return outcome;

  // Then what was finished since, in rounds: each round first delivers what
  // is pending, so a name never has two messages in work. A name comes up
  // again only when a writer finished it after its pass, so a message kept
  // for a retry is not passed twice for nothing. Writers that never stop
  // cannot keep the run going for ever.
  if (!watch || !watch->active()) return outcome;
  for (int round = 0; round < kArrivalRounds; ++round) {
    conversion.deliverPending();
    watch->collect();
    if (watch->takeOverflow()) {
      // Names were lost: only the whole directory tells what is there.
      if (!wholeDirectory()) return outcome;
      continue;
    }
    std::string name;
    if (!watch->take(&name)) break;
    do {
      if (stopped()) return outcome;
      if (!stillOrdinary(*host, name)) continue;
      passing(outmsg + name);
      conversion.passAgain(outmsg + name);
    } while (watch->take(&name));
  }
  return outcome;
}

}  // namespace loopbak
