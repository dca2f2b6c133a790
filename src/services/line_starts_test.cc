/*
 * Checks prefix matching both with the two-byte pair check in force and with it switched off by a
 * short mark.
 */
#include "services/line_starts.h"

#include <gtest/gtest.h>

#include <string>

namespace loopbak {
namespace {

TEST(LineStarts, TellsTheLinesThatBeginWithAMarkedText) {
  LineStarts starts;
  starts.mark("To: @");
  starts.mark("SMF-70");
  // "To: " and "Today" pass the pair check and fail on the full text; "T" has no pair.
  const struct {
    std::string line;
    bool begins;
  } cases[] = {
      {"To: @USER", true}, {"To: @", true},   {"SMF-70", true}, {"SMF-70 and on", true},
      {"To: ", false},     {"Today", false},  {"T", false},     {"", false},
      {"SMF-7", false},    {"xTo: @", false}, {"So", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts.begins(c.line), c.begins) << c.line;
}

TEST(LineStarts, ATextShorterThanAPairStillMarksItsLines) {
  LineStarts starts;
  // One byte sets no pair, so "To: @" below is found by text comparison alone.
  starts.mark("A");
  starts.mark("To: @");
  for (const char* line : {"A", "At noon", "To: @X"}) EXPECT_TRUE(starts.begins(line)) << line;
  for (const char* line : {"", "B", "To"}) EXPECT_FALSE(starts.begins(line)) << line;
  LineStarts every;
  every.mark("");
  EXPECT_TRUE(every.begins(""));
  EXPECT_TRUE(every.begins("x"));
}

}  // namespace
}  // namespace loopbak
