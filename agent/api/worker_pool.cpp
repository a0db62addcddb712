#include "api/worker_pool.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kv::api {

namespace {

// Hands the pages of the calling thread's stack below the current frame back
// to the kernel: nothing runs there any more once the thread is about to end,
// and glibc keeps the stacks of ended threads for reuse (the pages a handler
// touched would stay resident). The address space stays reserved, so the
// next thread just faults fresh pages in.
void releaseUnusedStack() {
  constexpr uintptr_t kMargin = 16 * 1024;  // for madvise itself and any interceptor in front of it
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  size_t guard = 0;
  pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The real frame, not the address of a local: with sanitizers locals may
  // live on a separate "fake stack" anywhere in the heap.
  const auto frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const auto low = reinterpret_cast<uintptr_t>(base);
  if (frame < low || frame >= low + size || frame - low < guard + kMargin) return;
  const uintptr_t from = (low + guard + page - 1) & ~(page - 1);
  const uintptr_t to = (frame - kMargin) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleLinger, size_t stackSize)
    : maxThreads_(maxThreads > 0 ? maxThreads : 1), linger_(idleLinger), stackSize_(stackSize) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  closing_ = true;
  work_.notify_all();
  quiet_.wait(lock, [this] { return queue_.empty() && running_ == 0 && threads_ == 0; });
}

void WorkerPool::submit(std::function<void()> task) { push(Task{std::move(task), Clock::time_point::max(), {}}); }

void WorkerPool::submit(std::function<void()> task, Clock::time_point deadline, std::function<void()> expired) {
  push(Task{std::move(task), deadline, std::move(expired)});
}

WorkerPool::Clock::time_point WorkerPool::expire(Clock::time_point now) {
  std::vector<std::function<void()>> due;
  Clock::time_point next = Clock::time_point::max();
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->deadline <= now) {
        due.push_back(std::move(it->expired));
        it = queue_.erase(it);
      } else {
        next = std::min(next, it->deadline);
        ++it;
      }
    }
    if (!due.empty() && queue_.empty() && running_ == 0) quiet_.notify_all();
  }
  for (auto& f : due) {
    if (f) f();
  }
  return next;
}

void WorkerPool::push(Task task) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(task));
  // Every queued task not yet claimed by a waiting thread needs a thread of
  // its own while the cap allows.
  if (queue_.size() > idle_ && threads_ < maxThreads_ && spawnLocked()) return;
  if (idle_ > 0) {
    // Woken after the lock is let go, so the thread does not wake only to
    // wait for it.
    lock.unlock();
    work_.notify_one();
    return;
  }
  if (threads_ == 0) {
    // No thread could be made and none is left to take the task: run it
    // here rather than leave it waiting forever.
    auto t = std::move(queue_.back().run);
    queue_.pop_back();
    ++running_;
    lock.unlock();
    t();
    t = nullptr;
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) quiet_.notify_all();
  }
}

bool WorkerPool::spawnLocked() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  const bool made = pthread_create(&tid, &attr, &WorkerPool::threadMain, this) == 0;
  pthread_attr_destroy(&attr);
  if (made) ++threads_;
  return made;
}

void* WorkerPool::threadMain(void* self) {
  const bool last = static_cast<WorkerPool*>(self)->loop();
  // The pool may be gone from here on: touch nothing of it.
#ifdef __GLIBC__
  // The last thread to go returns what the handlers freed to the kernel
  // (glibc's arenas keep freed memory otherwise).
  if (last) malloc_trim(0);
#else
  (void)last;
#endif
  releaseUnusedStack();
  return nullptr;
}

bool WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto task = std::move(queue_.front().run);
      queue_.pop_front();
      ++running_;
      lock.unlock();
      task();
      task = nullptr;  // whatever the task holds goes before the pool is told
      lock.lock();
      --running_;
      if (queue_.empty() && running_ == 0) quiet_.notify_all();
      continue;
    }
    if (closing_) break;
    ++idle_;
    const bool timedOut = !work_.wait_for(lock, linger_, [this] { return !queue_.empty() || closing_; });
    --idle_;
    if (timedOut) break;
  }
  const bool last = --threads_ == 0;
  quiet_.notify_all();
  return last;
}

void WorkerPool::waitIdle() {
  std::unique_lock lock(mu_);
  quiet_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace kv::api
