// The thread on which a group is delivered while the conversion goes on
// with the next: the group's flushes wait on the disk, and the line work of
// the next group need not wait with them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace loopbak {

class DeliveryThread {
 public:
  DeliveryThread() = default;
  // Waits for the job in hand, then ends the thread.
  ~DeliveryThread();
  DeliveryThread(const DeliveryThread&) = delete;
  DeliveryThread& operator=(const DeliveryThread&) = delete;

  // Runs `job` on the thread, made at the first job (an idle run makes
  // none); where no thread can be had, runs it here and now. One job at a
  // time: the one before must have been waited for.
  void start(std::function<void()> job);
  // Returns once the job started last has returned; at once when none is in
  // hand. What the job did is seen by the caller from then on.
  void wait();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::function<void()> job_;
  bool busy_ = false;
  bool stopping_ = false;
  bool unavailable_ = false;  // no thread could be made
  std::thread thread_;
};

}  // namespace loopbak
