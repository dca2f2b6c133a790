// The spool as a DOS BBS sees it: Debian's DOSBox, headless and silent,
// with a host directory as drive C:, and DOS's own DIR and COPY *.*.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loopbak::testing {

// One line of a DIR listing: the 8.3 name as DOS shows it ("LOOPBA~1.LOC",
// "MSG1"), and whether it is a directory.
struct DosEntry {
  std::string name;
  bool directory = false;
  long long size = 0;
  bool operator==(const DosEntry&) const = default;
};

class DosBox {
 public:
  // Why no DOSBox can run here (none installed), or nothing when one can.
  static std::optional<std::string> unavailable();

  // Drive C: is `driveC` on the host (any length: it is reached through a
  // short link, as DOSBox overflows on a long mount path).
  explicit DosBox(const std::string& driveC);
  ~DosBox();
  DosBox(const DosBox&) = delete;
  DosBox& operator=(const DosBox&) = delete;

  // Runs DOS commands in a new DOSBox, which ends after them; drive D: is a
  // scratch directory of the fixture's own. DOSBox caches what it has
  // listed, so every look starts a new one. False when it did not end within
  // `seconds` (then it is killed: it does not end on SIGTERM) or failed.
  bool run(const std::vector<std::string>& commands, int seconds = 120);

  // What `DIR C:\<dosPath>` lists, "." and ".." left out; the whole listing
  // is in lastOutput(). Empty when DOS finds no such directory.
  std::vector<DosEntry> dir(const std::string& dosPath);
  // The files that `COPY C:\<dosPath>\*.* D:\IMPORT` copies, by the names
  // DOS gave the copies, with their bytes.
  std::map<std::string, std::string> copyAll(const std::string& dosPath);

  // The text of the last listing, or what DOSBox said when a run failed.
  const std::string& lastOutput() const { return lastOutput_; }
  // The host directory that is drive D:.
  const std::string& driveD() const { return driveD_; }

 private:
  std::string top_;     // the fixture's own short directory
  std::string driveD_;  // scratch, drive D:
  std::string lastOutput_;
};

}  // namespace loopbak::testing
