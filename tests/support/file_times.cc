/*
 * Turns calendar parts into time stamps, sets and reads file times, and builds CR LF text.
 */
#include "support/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace loopbak::testing {

time_t localTime(int year, int month, int day, int hour, int minute, int second) {
  tm parts{};
  // tm counts years from 1900 and months from 0: March 2024 is 124 and 2.
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // -1 lets mktime find out whether daylight saving time applies; 0 would shift summer times by
  // the zone's saving.
  parts.tm_isdst = -1;
  return mktime(&parts);
}

bool setModified(const std::string& path, time_t when) {
  timespec times[2] = {{when, 0}, {when, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

time_t modifiedTime(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

std::string crlf(std::initializer_list<std::string_view> lines) {
  std::string text;
  for (auto line : lines) text.append(line).append("\r\n");
  return text;
}

}  // namespace loopbak::testing
