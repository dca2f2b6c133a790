// A timer for tests: it moves on only when the code under test pauses, so
// no wait takes time and every reading is known.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/ticks.h"

namespace loopbak::testing {

// Moves on by `step` ticks at every pause and wraps at midnight.
class FakeTicks : public TickSource {
 public:
  static constexpr int kMaxReads = 1000000;

  explicit FakeTicks(uint32_t start = 1000, uint32_t step = 1) : now(start), step_(step) {}
  TickReading read() override {
    // A wait that never ends would hang the test; end it and fail instead.
    if (++reads_ > kMaxReads) {
      if (reads_ == kMaxReads + 1) ADD_FAILURE() << "the wait does not end";
      return {UINT32_MAX, false};
    }
    TickReading reading{now, midnight_};
    midnight_ = false;
    return reading;
  }
  void pause() override {
    elapsed_ += step_;
    now += step_;
    if (now >= kTicksPerDay) {
      now -= kTicksPerDay;
      midnight_ = true;
    }
  }
  // Ticks that passed, over every pause.
  uint64_t elapsed() const { return elapsed_; }
  int reads() const { return reads_; }

  // The count now; a test may set it.
  uint32_t now;

 private:
  uint32_t step_;
  bool midnight_ = false;
  uint64_t elapsed_ = 0;
  int reads_ = 0;
};

}  // namespace loopbak::testing
