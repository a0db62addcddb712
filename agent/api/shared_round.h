// One in-flight round of a call, shared by the callers that arrive while it
// runs: they are told its result instead of making the call again. Nothing is
// kept once the round ends: the next caller starts afresh.
//
// A caller does not wait on a thread of its own: it leaves a callback, and the
// thread that ran the round calls every callback of that round in turn. So a
// burst of status polls costs the core one round and the agent one thread.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kv::api {

template <class T>
class SharedRound {
 public:
  // Told the round's result: its value, or (value null) what it threw.
  // Called once, on the round's thread, with nothing locked; must not throw.
  using Done = std::function<void(const T* value, std::exception_ptr failure)>;
  // Runs the round it is given, on a thread that may block; called with
  // nothing locked.
  using Start = std::function<void(std::function<void()> round)>;

  explicit SharedRound(std::function<T()> call) : call_(std::move(call)) {}
  SharedRound(const SharedRound&) = delete;
  SharedRound& operator=(const SharedRound&) = delete;

  // Leaves done with the round in flight, or starts a new round through
  // start. Throws only before done is kept; if start throws, the new round's
  // callers (done among them) are told that failure at once.
  void join(Done done, const Start& start) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(done));
      if (inFlight_) return;
      inFlight_ = true;
    }
    try {
      start([this] { runRound(); });
    } catch (...) {
      tell(nullptr, std::current_exception());
    }
  }

  // Callers waiting for the round in flight besides the one that started it.
  size_t waiters() const {
    std::lock_guard lock(mu_);
    return waiting_.empty() ? 0 : waiting_.size() - 1;
  }

 private:
  void runRound() {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(call_());
    } catch (...) {
      failure = std::current_exception();
    }
    tell(value ? &*value : nullptr, failure);
  }

  // Ends the round: whoever joins from here on starts the next one.
  void tell(const T* value, const std::exception_ptr& failure) {
    std::vector<Done> waiting;
    {
      std::lock_guard lock(mu_);
      waiting.swap(waiting_);
      inFlight_ = false;
    }
    for (auto& done : waiting) done(value, failure);
  }

  const std::function<T()> call_;
  mutable std::mutex mu_;
  bool inFlight_ = false;
  std::vector<Done> waiting_;  // callers of the round in flight, its starter first
};

}  // namespace kv::api
