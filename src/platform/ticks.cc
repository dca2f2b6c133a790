#include "platform/ticks.h"

#include <time.h>

namespace loopbak {
namespace {

// 1,573,040 ticks a day of 86,400 seconds.
constexpr double kTicksPerSecond = kTicksPerDay / 86400.0;

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Local seconds since midnight minus the monotonic clock: the count starts
// at the time of day, then follows the monotonic clock so it never jumps.
double dayOffset() {
  time_t wall = time(nullptr);
  tm local{};
  localtime_r(&wall, &local);
  double sinceMidnight = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
  return sinceMidnight - monotonicSeconds();
}

const double offset = dayOffset();

}  // namespace

MonotonicTicks::MonotonicTicks() {
  lastDay_ = static_cast<uint64_t>((monotonicSeconds() + offset) * kTicksPerSecond) / kTicksPerDay;
}

TickReading MonotonicTicks::read() {
  uint64_t total = static_cast<uint64_t>((monotonicSeconds() + offset) * kTicksPerSecond);
  uint64_t day = total / kTicksPerDay;
  TickReading reading{static_cast<uint32_t>(total % kTicksPerDay), day != lastDay_};
  lastDay_ = day;
  return reading;
}

void MonotonicTicks::pause() {
  // About one tick; a wait then wakes 18 times a second instead of spinning.
  timespec nap{0, 55 * 1000 * 1000};
  nanosleep(&nap, nullptr);
}

}  // namespace loopbak
