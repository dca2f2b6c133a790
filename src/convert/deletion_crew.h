// Threads that live as long as the run's delivery and take part in every
// batch of deletions: threads made anew for each group each touch fresh stack
// and heap, and the run's memory grew with the number of groups. Owned by the
// deliveries in flight, never by the process: a process that forks (a test
// does) must not leave its child a crew whose threads it has not got.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace loopbak {

class DeletionCrew {
 public:
  // Deletions wait on the disk (the last close of a deleted file frees its
  // blocks, and on a file system mounted with `discard` waits for the
  // device to drop them), so several run at once.
  static constexpr size_t kThreads = 16;

  // Calls work(i) for every i below `count`, on the crew and on the calling
  // thread; returns once every call has returned.
  void run(size_t count, const std::function<void(size_t)>& work);
  // Hands the calls to the crew alone and returns at once; `work` must
  // outlive them. The caller goes on with other work, then calls wait(),
  // which returns once all have returned; it takes none of the calls itself,
  // since it is the publishing thread, whose flushes the next group waits for.
  // One batch at a time.
  void start(size_t count, const std::function<void(size_t)>& work);
  void wait();

  DeletionCrew();
  ~DeletionCrew();
  DeletionCrew(const DeletionCrew&) = delete;
  DeletionCrew& operator=(const DeletionCrew&) = delete;

 private:
  // Takes calls of the current batch until none is left.
  void share();
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  const std::function<void(size_t)>* work_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  size_t busy_ = 0;          // crew threads still at the current batch
  unsigned long batch_ = 0;  // counts the batches handed out
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace loopbak
