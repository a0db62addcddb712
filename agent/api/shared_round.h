// One in-flight round of a call, shared by the callers that arrive while it
// runs: they wait for it and take its result instead of making the call
// again. Nothing is kept once the round ends: the next caller starts afresh.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kv::api {

template <class T>
class SharedRound {
 public:
  template <class Call>
  T run(Call&& call) {
    std::unique_lock lock(mu_);
    if (current_) {
      const std::shared_ptr<Round> round = current_;
      ++waiters_;
      done_.wait(lock, [&] { return round->finished; });
      --waiters_;
      if (round->failure) std::rethrow_exception(round->failure);
      return *round->value;
    }
    auto round = std::make_shared<Round>();
    current_ = round;
    lock.unlock();
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(call());
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    round->value = value;
    round->failure = failure;
    round->finished = true;
    current_.reset();
    done_.notify_all();
    lock.unlock();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }

  // Callers waiting for the round in flight.
  size_t waiters() const {
    std::lock_guard lock(mu_);
    return waiters_;
  }

 private:
  struct Round {
    bool finished = false;
    std::optional<T> value;
    std::exception_ptr failure;
  };
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::shared_ptr<Round> current_;  // the round in flight, if any
  size_t waiters_ = 0;
};

}  // namespace kv::api
