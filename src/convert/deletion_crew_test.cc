#include "convert/deletion_crew.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace loopbak {
namespace {

// Batch after batch, of every size around the crew's: each call is made
// exactly once, and all of them have returned when run does.
TEST(DeletionCrew, EachBatchCallsEveryIndexOnceAndEndsWithIt) {
  DeletionCrew crew;
  for (size_t count : {0, 1, 2, 3, 4, 5, 17, 512, 0, 3}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> calls(count);
      std::atomic<size_t> returned{0};
      crew.run(count, [&](size_t i) {
        ASSERT_LT(i, count);
        ++calls[i];
        std::this_thread::yield();
        ++returned;
      });
      EXPECT_EQ(returned.load(), count) << "run returned before its calls";
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << count << " calls, " << i;
    }
  }
}

// The calls of one batch run side by side: a call that waits on the disk
// does not hold up the others.
TEST(DeletionCrew, CallsOfOneBatchRunOnSeveralThreads) {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::thread::id> threads;
  DeletionCrew().run(DeletionCrew::kThreads, [&](size_t) {
    std::unique_lock<std::mutex> held(mutex);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    // Long enough for any machine; a crew that ran the calls one by one
    // would wait here for each.
    changed.wait_for(held, std::chrono::seconds(10), [&] { return threads.size() >= 2; });
  });
  EXPECT_GE(threads.size(), 2u);
}

// A batch handed over with start() is the crew's alone: the thread that
// waits for it is the publishing thread, and a deletion it took on would hold
// up the flushes the next group waits for.
TEST(DeletionCrew, WaitTakesNoneOfTheCallsOfAStartedBatch) {
  DeletionCrew crew;
  for (size_t count : {1u, 2u, 64u}) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<size_t> returned{0};
    const std::function<void(size_t)> work = [&](size_t) {
      {
        std::lock_guard<std::mutex> held(mutex);
        threads.insert(std::this_thread::get_id());
      }
      std::this_thread::yield();
      ++returned;
    };
    crew.start(count, work);
    crew.wait();
    EXPECT_EQ(returned.load(), count) << "wait returned before the calls";
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << count << " calls";
  }
}

}  // namespace
}  // namespace loopbak
