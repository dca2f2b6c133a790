#include "driver/wait_ticks.h"

#include <gtest/gtest.h>

#include "support/fake_ticks.h"

namespace loopbak {
namespace {

using testing::FakeTicks;

TEST(WaitTicks, LastsItsLengthAtAnyTimeOfDay) {
  struct Case {
    uint32_t start;
    uint32_t ticks;
  } cases[] = {
      {0, 100},
      {65500, 100},  // past 16 bits: the compare is 32 bits wide
      {1000000, 50},
      {kTicksPerDay - 30, 100},  // across midnight
      {kTicksPerDay - 1, 1},
      {kTicksPerDay - 100, 100},  // ends right at midnight
  };
  for (const Case& c : cases) {
    FakeTicks ticks(c.start, 1);
    EXPECT_TRUE(waitTicks(ticks, c.ticks, nullptr));
    EXPECT_EQ(ticks.elapsed(), c.ticks) << "start " << c.start;
  }
}

TEST(WaitTicks, MidnightFlagOfTheFirstReadingIsIgnored) {
  FakeTicks ticks(kTicksPerDay - 1, 1);
  ticks.pause();  // midnight passes before the wait starts
  uint64_t before = ticks.elapsed();
  EXPECT_TRUE(waitTicks(ticks, 20, nullptr));
  EXPECT_EQ(ticks.elapsed() - before, 20u);
}

TEST(WaitTicks, ReadingsFarApartAcrossMidnightStillEnd) {
  // A sleeping reader can see the target and midnight pass between two
  // readings; the wait must end then, not a count of days later.
  FakeTicks ticks(kTicksPerDay - 10, 20);
  EXPECT_TRUE(waitTicks(ticks, 5, nullptr));
  EXPECT_EQ(ticks.elapsed(), 20u);
  EXPECT_LT(ticks.reads(), 5);
}

TEST(WaitTicks, EndsEarlyWhenAStopIsRequested) {
  FakeTicks ticks(500, 1);
  int asked = 0;
  EXPECT_FALSE(waitTicks(ticks, 100, [&] { return ++asked > 10; }));
  EXPECT_LT(ticks.elapsed(), 100u);
  EXPECT_GE(ticks.elapsed(), 9u);
}

TEST(WaitTicks, RealTimerReadingsStayInsideOneDay) {
  MonotonicTicks ticks;
  TickReading first = ticks.read();
  ticks.pause();
  TickReading second = ticks.read();
  EXPECT_LT(first.ticks, kTicksPerDay);
  EXPECT_LT(second.ticks, kTicksPerDay);
  if (!second.midnightPassed) {
    EXPECT_GE(second.ticks, first.ticks + 1);
  }
}

}  // namespace
}  // namespace loopbak
