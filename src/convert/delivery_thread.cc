/*
 * Passes one job at a time to a worker thread through job_ and busy_, both guarded by mutex_.
 * start() sets them and wakes serve(), which runs the job and then clears busy_. wait() blocks on
 * that flag.
 */
#include "convert/delivery_thread.h"

#include <system_error>
#include <utility>

namespace loopbak {

DeliveryThread::~DeliveryThread() {
  wait();
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void DeliveryThread::start(std::function<void()> job) {
  if (!thread_.joinable() && !unavailable_) {
    try {
      thread_ = std::thread([this] { serve(); });
    } catch (const std::system_error&) {
      unavailable_ = true;
    }
  }
  if (unavailable_) {
    // busy_ stays false here, so a following wait() returns at once.
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> held(mutex_);
    job_ = std::move(job);
    busy_ = true;
  }
  wake_.notify_one();
}

void DeliveryThread::wait() {
  std::unique_lock<std::mutex> held(mutex_);
  done_.wait(held, [this] { return !busy_; });
}

void DeliveryThread::serve() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> held(mutex_);
      wake_.wait(held, [this] { return stopping_ || busy_; });
      // Stopping ends the loop only when no job is pending.
      if (!busy_) return;
      job = std::move(job_);
    }
    job();
    {
      std::lock_guard<std::mutex> held(mutex_);
      // Cleared under the mutex, so wait() cannot miss the change between its test and its sleep.
      busy_ = false;
    }
    done_.notify_one();
  }
}

}  // namespace loopbak
