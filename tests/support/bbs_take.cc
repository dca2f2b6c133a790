/*
 * Drains a spool directory and adds up what came out in a Taken that the caller keeps across
 * takes. Each message is counted, moved out and compared with its expected text before the parcel
 * it names is handled. Mismatches are only recorded, but a failed rename throws and ends the take
 * midway.
 */
#include "support/bbs_take.h"

#include <stdio.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/scoped_temp_dir.h"

namespace loopbak::testing {
namespace {

void problem(Taken& taken, const std::string& what) {
  if (taken.firstProblem.empty()) taken.firstProblem = what;
}

void moveOut(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("the BBS cannot take " + from);
}

// The parcel file a message names, empty when it names none.
std::string parcelNamed(const std::string& text) {
  // Matches only after a line break, so never on the very first line; "\r\nAttachment: A.ZIP\r\n"
  // yields "A.ZIP", and an unterminated line yields nothing.
  const std::string line = "\r\nAttachment: ";
  size_t at = text.find(line);
  if (at == std::string::npos) return "";
  at += line.size();
  size_t end = text.find("\r\n", at);
  return end == std::string::npos ? "" : text.substr(at, end - at);
}

}  // namespace

int Taken::times(const std::string& message) const {
  auto it = messages.find(message);
  return it == messages.end() ? 0 : it->second;
}

int Taken::copies(const std::string& parcel) const {
  auto it = parcels.find(parcel);
  return it == parcels.end() ? 0 : it->second;
}

void takeMail(const std::string& inmsg, const std::string& into, const Expected& message,
              const Expected& parcel, Taken& taken) {
  const std::string in = inmsg.back() == '/' ? inmsg : inmsg + "/";
  for (const std::string& entry : listDir(in)) {
    const std::string path = in + entry;
    struct stat info {};
    // lstat does not follow symbolic links, so they are skipped, as are directories such as
    // parcel.
    if (entry[0] == '.' || lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    const std::string text = readFile(path);
    const int times = ++taken.messages[entry];
    // The count keeps repeats apart: X taken twice lands as X.1 and X.2, where rename would
    // replace the first.
    moveOut(path, into + "/" + entry + "." + std::to_string(times));
    if (text != message(entry)) {
      ++taken.torn;
      problem(taken, entry + " taken as " + text);
    }
    const std::string name = parcelNamed(text);
    if (name.empty()) continue;
    const std::string parcelPath = in + "parcel/" + name;
    if (!exists(parcelPath)) {
      ++taken.withoutParcel;
      problem(taken, entry + " names parcel/" + name + ", which is not there");
      continue;
    }
    const int copies = ++taken.parcels[name];
    if (readFile(parcelPath) != parcel(name)) {
      ++taken.torn;
      problem(taken, "parcel/" + name + " is not the attached file");
    }
    // A later message naming the same parcel counts under withoutParcel unless the file has
    // reappeared.
    moveOut(parcelPath, into + "/parcel-" + name + "." + std::to_string(copies));
  }
}

}  // namespace loopbak::testing
