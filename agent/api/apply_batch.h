// Gathers calls that arrive close together into one run of a job: the run
// starts once no call has come for `quiet` (but no later than `most` after
// the batch's first call, so a steady stream of calls is not put off for
// ever), and every call of the batch gets that run's result. Calls that come
// while a run is under way form the next batch, which runs after it: their
// change may have come too late for the run in progress. No thread of its
// own: the first caller of a batch waits and runs the job on its thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace kv::api {

template <class T>
class ApplyBatch {
 public:
  using Clock = std::chrono::steady_clock;

  ApplyBatch(std::function<T()> job, std::chrono::milliseconds quiet, std::chrono::milliseconds most)
      : job_(std::move(job)), quiet_(quiet), most_(most) {}

  // Blocks until a run that began after this call has ended; its result.
  T run() {
    std::unique_lock lock(mu_);
    ++inside_;
    struct Leave {
      ApplyBatch& b;
      ~Leave() { --b.inside_; }  // under mu_: every return below holds it
    } leave{*this};
    const auto now = Clock::now();
    if (gathering_) {
      auto batch = gathering_;
      batch->last = now;
      cv_.wait(lock, [&] { return batch->done; });
      return batch->result;
    }
    auto batch = std::make_shared<Batch>();
    batch->first = batch->last = now;
    gathering_ = batch;
    for (;;) {
      const auto due = std::min(batch->last + quiet_, batch->first + most_);
      if (!running_ && Clock::now() >= due) break;
      if (running_) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, due);
      }
    }
    gathering_.reset();
    running_ = true;
    lock.unlock();
    T result = job_();
    lock.lock();
    running_ = false;
    batch->result = result;
    batch->done = true;
    cv_.notify_all();
    return result;
  }

  // How many calls are in run() now (tests).
  size_t inside() const {
    std::lock_guard lock(mu_);
    return inside_;
  }

 private:
  struct Batch {
    Clock::time_point first;
    Clock::time_point last;
    bool done = false;
    T result{};
  };

  std::function<T()> job_;
  const std::chrono::milliseconds quiet_;
  const std::chrono::milliseconds most_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t inside_ = 0;
  std::shared_ptr<Batch> gathering_;
  bool running_ = false;
};

}  // namespace kv::api
