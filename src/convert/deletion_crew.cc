/*
 * Hands numbered calls to a set of long-lived threads, one batch at a time. start() sets the batch
 * up under the mutex and wakes the threads; each draws indices from the shared next_ until they
 * reach the count, then signs off through busy_. Each start() needs its wait() before the next
 * one.
 */
#include "convert/deletion_crew.h"

#include <system_error>

namespace loopbak {

void DeletionCrew::run(size_t count, const std::function<void(size_t)>& work) {
  start(count, work);
  share();
  wait();
}

void DeletionCrew::start(size_t count, const std::function<void(size_t)>& work) {
  {
    std::lock_guard<std::mutex> held(mutex_);
    work_ = &work;
    count_ = count;
    next_ = 0;
    // Threads that find no index left are counted too: with 16 threads a batch of 1 ends after 16
    // sign-offs, so none still reads work_ or next_ when the next batch resets them.
    busy_ = threads_.size();
    ++batch_;
  }
  wake_.notify_all();
}

void DeletionCrew::wait() {
  if (work_ == nullptr) return;
  // Without a crew the calls are still to be made, here.
  if (threads_.empty()) share();
  std::unique_lock<std::mutex> held(mutex_);
  done_.wait(held, [this] { return busy_ == 0; });
  work_ = nullptr;
}

DeletionCrew::DeletionCrew() {
  for (size_t t = 0; t < kThreads; ++t) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones there are do the work
    }
  }
}

DeletionCrew::~DeletionCrew() {
  {
    std::lock_guard<std::mutex> held(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void DeletionCrew::share() {
  for (size_t i; (i = next_.fetch_add(1)) < count_;) (*work_)(i);
}

void DeletionCrew::serve() {
  unsigned long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> held(mutex_);
      wake_.wait(held, [&] { return stopping_ || batch_ != seen; });
      if (stopping_) return;
      seen = batch_;
    }
    share();
    std::lock_guard<std::mutex> held(mutex_);
    if (--busy_ == 0) done_.notify_one();
  }
}

}  // namespace loopbak
