// The insides of MihomoManager, shared by its source files: the records of
// core children, the queues between its threads and the watch of a new
// profile.
//
// Locks, always taken in this order, each only as long as its own work:
//   writeMu (profile writes and checks) -> mu (Start, Stop, the ring) ->
//   a child's m, a probation's m, the keeper queue's m, condMu.
// Of these last four only the watch of a reloaded core nests two: a child's
// m, then the keeper queue's m.
// Threads that must never wait for mu (a child's wait and reader threads)
// hand their lines and events over through queues.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "proxy/mihomo_manager.h"

namespace kv {

// Lines on their way from the output reader and the wait thread to the ring.
struct LineQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> lines;
  bool closed = false;

  void push(std::string line) {
    {
      std::lock_guard lock(m);
      if (closed) return;  // the manager is gone
      lines.push_back(std::move(line));
    }
    cv.notify_one();
  }
};

// One core child started in direct mode. `reaped` flips exactly once, under
// `m`, when the wait thread has collected the exit status; SIGKILL is only
// sent under `m` while it is false, so the signal can never reach a process
// that reused the pid. The fields above `m` are set before the child's
// threads start and only read afterwards.
struct CoreChild {
  pid_t pid = -1;
  // The line of children begun by one Start of the agent (its restarts
  // carry it on); a later Start or Stop stops it.
  std::stop_token generation;
  std::chrono::steady_clock::time_point startedAt;  // on the restart clock
  std::shared_ptr<Probation> probation;             // started on a new profile

  std::mutex m;
  std::condition_variable cv;
  bool reaped = false;
  bool stoppedByAgent = false;  // killed by Start or Stop
  std::string ending;           // how it ended: "exit status 3", "signal: killed"
  bool outputClosed = false;    // its output pipe has been read to the end
  std::string lastOutput;       // the newest lines of its output
  // While a reload in place is read back: the first line of its output
  // since that tells of a failed apply (cv is told of each read).
  std::atomic<bool> scanningApply{false};
  std::optional<std::string> applyFailure;

  // Its controller port was found held by it: calls may carry the secret.
  std::atomic<bool> controllerOwned{false};
  std::atomic<bool> foreignReported{false};  // a stranger on the port was reported once
};

// The watch of a core started on a new profile.
struct Probation {
  std::stop_token generation;  // of the start it watches
  bool direct = true;          // a child of the manager (else the init script's core)
  uint64_t installed = 0;      // the manager's profile count when it started
  // A core that took a new profile in place: its child, whose stop within
  // the death window fails the profile as a start on it would.
  std::weak_ptr<CoreChild> reloaded;

  std::mutex m;
  std::condition_variable_any cv;
  std::chrono::steady_clock::time_point startedAt;  // real time, set once the start is done
  bool answered = false;                            // the controller has answered once
  bool settled = false;  // over: the window passed, a failure was handled, or a later start took over
  std::optional<NewProfileFailure> failure;

  void settle(std::optional<NewProfileFailure> f) {
    {
      std::lock_guard lock(m);
      if (settled) return;
      settled = true;
      failure = std::move(f);
    }
    cv.notify_all();
  }
};

// A started core whose controller has not answered yet: the keeper asks
// it until it answers (and tells the answered handler), the start's line
// ends, or the answer window passes.
struct Greeting {
  std::stop_token generation;  // of the start
  std::chrono::steady_clock::time_point startedAt;
};

// Events for the keeper thread: children that stopped by themselves, the
// probation whose controller it asks and the start it waits to greet.
struct KeeperQueue {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::shared_ptr<CoreChild>> stopped;
  std::shared_ptr<Probation> watching;
  std::shared_ptr<Greeting> greeting;
  bool closed = false;

  void push(std::shared_ptr<CoreChild> child) {
    {
      std::lock_guard lock(m);
      if (closed) return;
      stopped.push_back(std::move(child));
    }
    cv.notify_one();
  }
};

struct MihomoManager::Impl {
  std::mutex mu;                   // guards cmd, logs, generation and the threads' start; held through Start and Stop
  std::shared_ptr<CoreChild> cmd;  // the direct-mode child, or none
  std::deque<std::string> logs;    // the ring, oldest first
  std::stop_source generation;     // replaced by each Start and Stop of the agent
  std::thread drainer;             // moves queued lines into the ring
  std::thread keeper;              // restarts and the watch of new profiles
  std::shared_ptr<LineQueue> queue = std::make_shared<LineQueue>();
  std::shared_ptr<KeeperQueue> events = std::make_shared<KeeperQueue>();

  bool shuttingDown = false;  // under mu: Shutdown has begun, no start runs

  // cmd as the controller calls see it, without waiting for mu (a status
  // poll never waits for a Start or Stop); written with cmd, under mu.
  mutable std::mutex currentMu;
  std::shared_ptr<CoreChild> current;
  void setCmd(std::shared_ptr<CoreChild> child) {
    cmd = child;
    std::lock_guard lock(currentMu);
    current = std::move(child);
  }
  std::shared_ptr<CoreChild> currentChild() const {
    std::lock_guard lock(currentMu);
    return current;
  }
  // Service mode: the script stopped the core, and no start ran since.
  std::atomic<bool> serviceStopped{false};

  std::mutex writeMu;      // one profile write or check at a time
  uint64_t installed = 0;  // profiles put in place so far, under writeMu

  // The phase of the line of starts: written under mu (and condMu), read
  // under condMu alone, so a status reply never waits for a Start or Stop.
  mutable std::mutex condMu;
  CoreCondition condition;

  std::mutex handlerMu;  // held while the failure or answered handler runs
  std::function<void(const NewProfileFailure&)> handler;
  std::function<void()> answeredHandler;
  std::atomic<bool> greets{false};  // an answered handler is set: starts are greeted

  // Keeper thread only: the pause before the next restart of the line it
  // belongs to.
  std::stop_token backoffLine;
  std::chrono::milliseconds nextDelay{MihomoManager::firstRestartDelay};

  // Under mu: ends the current line of children (no restart follows them,
  // a watch of theirs ends) and begins a new one.
  std::stop_token newGeneration() {
    generation.request_stop();
    // g++ 12 at -Os takes std::stop_source's own constructor (it hands
    // *this to its state) for a read before initialisation: a false report.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
    generation = std::stop_source();
#pragma GCC diagnostic pop
    return generation.get_token();
  }
};

}  // namespace kv
