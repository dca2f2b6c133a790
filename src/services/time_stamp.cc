/*
 * Packs a modification time into DOS-style date and time words in local time, and formats such
 * words as text. Both packers go through localDosTime, so a year outside 1980 to 2107 gives 0 for
 * date and time alike. The formatters only unpack the bit fields and check no ranges.
 */
#include "services/time_stamp.h"

#include <sys/stat.h>

#include <cstdio>

namespace loopbak {
namespace {

// The broken-down local time, or false when it lies outside what DOS keeps.
bool localDosTime(time_t when, struct tm* out) {
  if (localtime_r(&when, out) == nullptr) return false;
  int year = out->tm_year + 1900;
  return year >= 1980 && year <= 2107;
}

// The width is a minimum, and the buffer is ample: the largest field passed here is six bits wide,
// so at most 63.
std::string twoDigits(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02u", value);
  return text;
}

}  // namespace

PackedDate packDate(time_t when) {
  struct tm local;
  if (!localDosTime(when, &local)) return 0;
  return static_cast<PackedDate>(local.tm_year + 1900 - 1980) << 24 |
         static_cast<PackedDate>(local.tm_mon + 1) << 19 |
         static_cast<PackedDate>(local.tm_mday) << 13;
}

// Midnight packs to 0 too, so a 0 here does not prove failure; packDate's 0 does, since a real
// month is at least 1.
PackedTime packTime(time_t when) {
  struct tm local;
  if (!localDosTime(when, &local)) return 0;
  // A DOS time stamp counts seconds in pairs; a leap second stays in range.
  unsigned seconds = static_cast<unsigned>(local.tm_sec > 59 ? 59 : local.tm_sec) & ~1u;
  return static_cast<PackedTime>(local.tm_hour) << 26 |
         static_cast<PackedTime>(local.tm_min) << 19 | static_cast<PackedTime>(seconds) << 12;
}

std::string dateText(PackedDate date) {
  unsigned month = (date >> 19) & 0xF;
  unsigned day = (date >> 13) & 0x1F;
  unsigned year = 1980 + ((date >> 24) & 0xFF);
  return twoDigits(month) + "-" + twoDigits(day) + "-" + std::to_string(year);
}

std::string timeText(PackedTime time) {
  unsigned hours = (time >> 26) & 0x1F;
  unsigned minutes = (time >> 19) & 0x3F;
  unsigned seconds = (time >> 12) & 0x3F;
  return twoDigits(hours) + ":" + twoDigits(minutes) + ":" + twoDigits(seconds);
}

}  // namespace loopbak
