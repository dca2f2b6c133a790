#include "driver/directory_checks.h"

#include <sys/stat.h>

#include <optional>

#include "platform/ascii_case.h"
#include "platform/host_path.h"
#include "platform/sys.h"
#include "services/text.h"

namespace loopbak {
namespace {

// The host path to stat for a directory text: trailing separators would make
// a file named like the directory fail, so they go (a root keeps one).
std::optional<std::string> statPath(const std::string& text) {
  std::optional<std::string> host = hostPath(text);
  if (!host) return std::nullopt;
  size_t end = host->find_last_not_of('/');
  if (end == std::string::npos) return host->empty() ? std::string(".") : std::string("/");
  return host->substr(0, end + 1);
}

}  // namespace

void stripTrailingSeparator(std::string& text) {
  size_t length = text.size();
  if (length == 0 || !isSeparator(text[length - 1])) return;
  if (length >= 2 && text[length - 2] == ':') return;
  text.pop_back();
}

void appendTrailingSeparator(std::string& text) {
  if (!text.empty() && isSeparator(text.back())) return;
  text.push_back(separatorFor(text));
}

bool sameDirectory(const std::string& a, const std::string& b) {
  std::optional<std::string> hostA = statPath(a), hostB = statPath(b);
  if (!hostA || !hostB) return false;
  struct stat infoA {
  }, infoB{};
  if (sys::stat(hostA->c_str(), &infoA) != 0 || sys::stat(hostB->c_str(), &infoB) != 0) {
    return false;
  }
  return infoA.st_dev == infoB.st_dev && infoA.st_ino == infoB.st_ino;
}

int checkDirectories(RunState& state, const std::vector<std::string>& words, ProgressScreen& screen,
                     std::vector<std::string>* failures) {
  auto word = [&](size_t n) { return n < words.size() ? words[n] : std::string(); };
  auto fail = [&](std::string sentence) {
    if (failures != nullptr) failures->push_back(std::move(sentence));
  };

  // A missing directory under a drive is most often a drive not mapped.
  auto missing = [](const std::string& path) {
    std::string problem = driveProblem(path);
    return " does not exist" + (problem.empty() ? problem : ": " + problem);
  };

  state.outmsg = word(1);
  stripTrailingSeparator(state.outmsg);
  if (!pathExists(state.outmsg)) {
    screen.failedCheck(Check::kOutmsgExists, state.outmsg);
    state.exitCode = kExitNoOutmsg;
    fail("OUTMSG directory " + state.outmsg + missing(state.outmsg));
  }

  state.inmsg = word(2);
  stripTrailingSeparator(state.inmsg);
  if (!pathExists(state.inmsg)) {
    screen.failedCheck(Check::kInmsgExists, state.inmsg);
    state.exitCode = kExitNoInmsg;
    fail("INMSG directory " + state.inmsg + missing(state.inmsg));
  }

  state.gtwnme = word(3);
  const std::string outmsg = state.outmsg, inmsg = state.inmsg;  // as the lines above show them
  appendTrailingSeparator(state.outmsg);
  appendTrailingSeparator(state.inmsg);
  state.gtwnme = upperAscii(state.gtwnme);

  // One directory under two names would have each pass write over its own
  // input; an OUTMSG that is INMSG's parcel would take each attached file for
  // a message of its own and replace the message it came with.
  if (state.outmsg == state.inmsg || sameDirectory(state.outmsg, state.inmsg)) {
    screen.failedCheck(Check::kDirectoriesDiffer, {});
    state.exitCode = kExitSameDirectory;
    fail("OUTMSG directory " + outmsg + " is the INMSG directory " + inmsg);
  } else if (sameDirectory(state.outmsg, state.inmsg + "parcel")) {
    screen.failedCheck(Check::kDirectoriesDiffer, {});
    state.exitCode = kExitSameDirectory;
    fail("OUTMSG directory " + outmsg + " is the parcel directory of INMSG directory " + inmsg);
  }

  screen.checked(state.exitCode == kExitNormal);
  return state.exitCode;
}

}  // namespace loopbak
