#include "services/time_stamp.h"

// Placeholder until the time stamps land.
namespace loopbak {
PackedDate packDate(time_t) { return 0; }
PackedTime packTime(time_t) { return 0; }
PackedDate fileDate(std::string_view) { return 0; }
PackedTime fileTime(std::string_view) { return 0; }
std::string dateText(PackedDate) { return "00-00-1980"; }
std::string timeText(PackedTime) { return "00:00:00"; }
std::string numberText(long long value) { return std::to_string(value); }
}  // namespace loopbak
