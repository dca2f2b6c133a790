/*
 * Checks how local dates and times are packed, where the year range ends, and the texts made from
 * packed values. The LocalZone tests run in one fixed zone, because packing depends on the
 * process's TZ; the formatting test needs none, since it builds its packed values by hand. One
 * case sends the times through real files and reads them back with stat.
 */
#include "services/time_stamp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/fault_injection.h"
#include "support/file_times.h"
#include "support/scoped_temp_dir.h"

namespace loopbak {
namespace {

using loopbak::testing::ScopedTempDir;
using loopbak::testing::setModified;
const auto local = loopbak::testing::localTime;
using loopbak::testing::writeFile;

// Runs a test in a fixed zone with summer time, restoring the caller's zone.
class LocalZone : public ::testing::Test {
 protected:
  // The zone is one hour ahead of UTC, two in summer; the sign in a POSIX zone counts westward.
  // The tzset call is needed because localtime_r need not reread TZ by itself.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadZone_ = old != nullptr;
    if (hadZone_) oldZone_ = old;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", oldZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Kept apart from the string so that an unset TZ is unset again, not left set but empty.
  bool hadZone_ = false;
  std::string oldZone_;
};

TEST_F(LocalZone, PacksLocalDateAndEvenSeconds) {
  time_t when = local(1995, 3, 5, 9, 7, 4);
  EXPECT_EQ(packDate(when), (15u << 24) | (3u << 19) | (5u << 13));
  EXPECT_EQ(packTime(when), (9u << 26) | (7u << 19) | (4u << 12));
  EXPECT_EQ(packTime(local(1995, 3, 5, 14, 5, 23)), (14u << 26) | (5u << 19) | (22u << 12));
  // Summer time: the local hour, not UTC's.
  EXPECT_EQ(timeText(packTime(local(2024, 7, 1, 23, 59, 59))), "23:59:58");
  EXPECT_EQ(dateText(packDate(local(2024, 7, 1, 23, 59, 59))), "07-01-2024");
}

TEST_F(LocalZone, RangeIsNineteenEightyToTwentyOneHundredSeven) {
  // In UTC this moment is still in 1979, so packing by UTC would give 0.
  EXPECT_EQ(dateText(packDate(local(1980, 1, 1, 0, 0, 0))), "01-01-1980");
  EXPECT_EQ(dateText(packDate(local(2107, 12, 31, 23, 59, 58))), "12-31-2107");
  EXPECT_EQ(timeText(packTime(local(2107, 12, 31, 23, 59, 58))), "23:59:58");
  EXPECT_EQ(packDate(local(1979, 12, 31, 23, 59, 59)), 0u);
  EXPECT_EQ(packTime(local(1979, 12, 31, 23, 59, 59)), 0u);
  EXPECT_EQ(packDate(local(2108, 1, 1, 0, 0, 0)), 0u);
  // Noon, because midnight packs to 0 even inside the range.
  EXPECT_EQ(packTime(local(2108, 1, 1, 12, 0, 0)), 0u);
  EXPECT_EQ(packDate(0), 0u);
}

TEST_F(LocalZone, FileStampsAndTheirTexts) {
  ScopedTempDir dir;
  std::string morning = dir / "MORNING.MSG";
  std::string afternoon = dir / "AFTERNOON.MSG";
  writeFile(morning, "x");
  writeFile(afternoon, "");
  ASSERT_TRUE(setModified(morning, local(1995, 3, 5, 9, 7, 4)));
  ASSERT_TRUE(setModified(afternoon, local(2001, 11, 30, 14, 5, 23)));
  auto modified = [](const std::string& path) {
    struct stat info {};
    // EXPECT, since ASSERT cannot be used in a lambda that returns a value.
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mtime;
  };
  EXPECT_EQ(dateText(packDate(modified(morning))), "03-05-1995");
  EXPECT_EQ(timeText(packTime(modified(morning))), "09:07:04");
  EXPECT_EQ(dateText(packDate(modified(afternoon))), "11-30-2001");
  // Seconds are kept in pairs.
  EXPECT_EQ(timeText(packTime(modified(afternoon))), "14:05:22");
}

TEST(StampTexts, FormatEveryFieldWithTwoDigits) {
  EXPECT_EQ(dateText(0), "00-00-1980");
  EXPECT_EQ(timeText(0), "00:00:00");
  EXPECT_EQ(dateText((127u << 24) | (12u << 19) | (31u << 13)), "12-31-2107");
  // Year field 255 reads as 1980 + 255 = 2235, past what packDate yields.
  EXPECT_EQ(dateText((255u << 24) | (1u << 19) | (9u << 13)), "01-09-2235");
  EXPECT_EQ(timeText((23u << 26) | (59u << 19) | (58u << 12)), "23:59:58");
  // An odd second is shown as it stands; only packTime rounds down.
  EXPECT_EQ(timeText((1u << 26) | (2u << 19) | (3u << 12)), "01:02:03");
}

}  // namespace
}  // namespace loopbak
