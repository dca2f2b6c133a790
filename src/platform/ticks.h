// The PC timer: ticks since midnight, 18.2 a second, with a midnight flag.
#pragma once

#include <cstdint>

namespace loopbak {

// Ticks in one day; the count wraps here.
inline constexpr uint32_t kTicksPerDay = 1573040;

// One reading of the timer.
struct TickReading {
  uint32_t ticks = 0;
  bool midnightPassed = false;  // since the previous reading
};

// A source of tick readings.
class TickSource {
 public:
  virtual ~TickSource() = default;
  // The count now, and whether midnight passed since the last reading.
  virtual TickReading read() = 0;
  // Lets time pass between readings (a real source sleeps).
  virtual void pause() = 0;
};

// The real timer, following the system's monotonic clock.
class MonotonicTicks : public TickSource {
 public:
  MonotonicTicks();
  TickReading read() override;
  void pause() override;

 private:
  uint64_t lastDay_ = 0;
};

}  // namespace loopbak
