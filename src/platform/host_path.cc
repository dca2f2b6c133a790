/*
 * Turns program paths into host paths and answers whether they, or their drives, exist. A DOS
 * path's drive letter is looked up in the environment on each call, and its names are then matched
 * one at a time, each in the directory built so far. A path of the other form passes through
 * hostPath untouched. For DOS paths, validity, existence and the sysop's message all rest on the
 * same drive lookup.
 */
#include "platform/host_path.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <vector>

#include "platform/ascii_case.h"
#include "platform/directory_index.h"
#include "platform/sys.h"

namespace loopbak {
namespace {

bool isDirectory(const std::string& path) {
  struct stat info {};
  return sys::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::string matchName(const std::string& directory, std::string_view name) {
  return nameIgnoringCase(directory, name);
}

bool isDosForm(std::string_view path) {
  return path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':';
}

char separatorFor(std::string_view path) { return isDosForm(path) ? '\\' : '/'; }

std::optional<std::string> driveDirectory(char letter) {
  if (!isAsciiLetter(letter)) return std::nullopt;
  const std::string base = "LOOPBAK_DRIVE_";
  const char* value = getenv((base + toUpperAscii(letter)).c_str());
  // The capital-letter variable wins; the small one is read only when that is unset or empty, not
  // when it names no directory.
  if (value == nullptr || *value == '\0') value = getenv((base + toLowerAscii(letter)).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::string directory(value);
  if (!isDirectory(directory)) return std::nullopt;
  return directory;
}

std::optional<std::string> hostPath(std::string_view path) {
  if (!isDosForm(path)) return std::string(path);
  std::optional<std::string> drive = driveDirectory(path[0]);
  if (!drive) return std::nullopt;
  std::string result = *drive;
  std::string_view rest = path.substr(2);
  // Where each name under the drive begins in `result`; ".." goes back one
  // and stops at the drive's root, as on DOS, so no path leaves the drive.
  std::vector<size_t> names;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = start;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view name = rest.substr(start, end - start);
    if (name == "..") {
      if (!names.empty()) {
        // With drive directory /srv/c, C:\MAIL\..\X records 6, grows to /srv/c/MAIL, is cut back
        // to six bytes and ends as /srv/c/X.
        result.resize(names.back());
        names.pop_back();
      }
    } else if (!name.empty() && name != ".") {
      // The lookup needs `result` as the parent directory, so it comes before the name is
      // appended. The size recorded next excludes the separator, so ".." removes both.
      std::string matched = matchName(result, name);
      names.push_back(result.size());
      if (result.empty() || result.back() != '/') result += '/';
      result += matched;
    }
    // After a last name without a separator this is one past the size, which ends the loop.
    start = end + 1;
  }
  if (!rest.empty() && isSeparator(rest.back()) && result.back() != '/') result += '/';
  return result;
}

bool driveValid(std::string_view drive) {
  if (drive.empty()) {
    // A current directory that was removed still stats, but has no links left.
    struct stat info {};
    return sys::stat(".", &info) == 0 && S_ISDIR(info.st_mode) && info.st_nlink > 0;
  }
  // Only the first character counts, so "C" and "C:" ask alike.
  return driveDirectory(drive[0]).has_value();
}

std::string driveProblem(std::string_view path) {
  if (!isDosForm(path) || driveDirectory(path[0])) return {};
  const std::string drive = std::string("drive ") + toUpperAscii(path[0]) + ":";
  const std::string base = "LOOPBAK_DRIVE_";
  // Same order as driveDirectory, so the variable reported is the one it used.
  for (char letter : {toUpperAscii(path[0]), toLowerAscii(path[0])}) {
    const char* value = getenv((base + letter).c_str());
    if (value != nullptr && *value != '\0') {
      return drive + " is not mapped (" + base + letter + "=" + value + " is not a directory)";
    }
  }
  return drive + " is not mapped (" + base + toUpperAscii(path[0]) + " is not set)";
}

bool pathExists(std::string_view path) {
  std::string_view prefix = isDosForm(path) ? path.substr(0, 2) : std::string_view();
  std::string_view rest = path.substr(prefix.size());
  if (rest.empty() || rest == "/" || rest == "\\" || rest == ".") return driveValid(prefix);
  // A directory search for a name that ends in a separator finds nothing.
  if (isSeparator(rest.back())) return false;
  std::optional<std::string> host = hostPath(path);
  if (!host) return false;
  struct stat info {};
  // lstat does not follow a final link, so a dangling one exists.
  return sys::lstat(host->c_str(), &info) == 0;
}

std::optional<std::string> absoluteHostPath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::string current;
  if (sys::currentDirectory(&current) != 0) return std::nullopt;
  if (current.empty() || current.back() != '/') current.push_back('/');
  return current + path;
}

}  // namespace loopbak
