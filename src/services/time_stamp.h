// A file's last-write date and time as DOS keeps them, and their texts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace loopbak {

// (year - 1980) << 24 | month << 19 | day << 13; 0 when unreadable.
using PackedDate = uint32_t;
// hours << 26 | minutes << 19 | seconds << 12 (even seconds); 0 when unreadable.
using PackedTime = uint32_t;

// The packed date of a modification time in local time; 0 outside 1980..2107.
PackedDate packDate(time_t when);
// The packed time of a modification time in local time; 0 outside 1980..2107.
PackedTime packTime(time_t when);

// MM-DD-YYYY; 0 gives 00-00-1980.
std::string dateText(PackedDate date);
// HH:MM:SS; 0 gives 00:00:00.
std::string timeText(PackedTime time);

}  // namespace loopbak
