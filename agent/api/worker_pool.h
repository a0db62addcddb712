// Threads for the blocking part of the requests (controller calls,
// downloads, uci, the init scripts): started on demand up to a cap, ended
// after a short idle spell, so an idle agent holds none. Tasks beyond the cap
// wait in order of arrival; a task given a deadline that is still waiting
// when expire() finds it past gives way to its fallback instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace kv::api {

class WorkerPool {
 public:
  // stackSize: each thread's stack (the handlers' deepest work is a bounded
  // JSON parse and a profile patch).
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleLinger, size_t stackSize = 512 * 1024);
  // Runs what is queued, then waits for the threads to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  using Clock = std::chrono::steady_clock;

  // Never blocks: the task runs on an idle thread, a new one, or, with every
  // thread busy, after the tasks queued before it.
  void submit(std::function<void()> task);
  // The same, for a task that may wait only until deadline: if it has not
  // started by then, expire() runs expired in its place (exactly one of the
  // two runs).
  void submit(std::function<void()> task, Clock::time_point deadline, std::function<void()> expired);
  // Runs, on the calling thread, the fallback of every waiting task whose
  // deadline is not after now, and drops those tasks. Returns the earliest
  // deadline still waiting (time_point::max() when none).
  Clock::time_point expire(Clock::time_point now);
  // Waits until no task is queued or running.
  void waitIdle();
  // Threads alive now.
  size_t threads() const;

 private:
  static void* threadMain(void* self);
  // Takes tasks until the thread has been idle too long or the pool closes;
  // true when it was the last thread.
  bool loop();
  // Starts one more thread; the caller holds mu_. False when none could be made.
  bool spawnLocked();

  const size_t maxThreads_;
  const std::chrono::milliseconds linger_;
  const size_t stackSize_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // a task arrived, or the pool is closing
  std::condition_variable quiet_;  // no task queued or running; a thread ended
  struct Task {
    std::function<void()> run;
    Clock::time_point deadline = Clock::time_point::max();
    std::function<void()> expired;
  };
  void push(Task task);

  std::deque<Task> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;  // threads waiting for work
  size_t running_ = 0;
  bool closing_ = false;
};

}  // namespace kv::api
