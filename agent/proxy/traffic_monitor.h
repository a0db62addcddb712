// The core's live up/down rate for the panel. The core's traffic stream is
// read by one thread, and only while a panel asked in the last idleAfter:
// the first ask starts the thread, and it ends by itself once nobody asks,
// so a closed panel costs neither a thread nor a connection. Every panel is
// served from the same samples.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kv {

class TrafficMonitor {
 public:
  // Reads the stream's lines to onLine until it ends or fails, or until
  // keepGoing (asked about once a second) says false.
  using Stream = std::function<Status(const std::function<void(std::string_view line)>& onLine,
                                      const std::function<bool()>& keepGoing)>;
  static constexpr size_t kSamples = 60;

  explicit TrafficMonitor(Stream stream, std::chrono::milliseconds idleAfter = std::chrono::seconds(30),
                          std::chrono::milliseconds retryEvery = std::chrono::seconds(1));
  ~TrafficMonitor();  // ends the reading and waits for its thread
  TrafficMonitor(const TrafficMonitor&) = delete;
  TrafficMonitor& operator=(const TrafficMonitor&) = delete;

  struct Sample {
    long long up = 0;
    long long down = 0;
  };
  struct View {
    Sample now;                   // the newest sample, zero when there is none
    std::vector<Sample> samples;  // oldest first, at most kSamples
  };
  // A panel's ask: what the stream has said so far; starts the reading
  // when it is not running.
  View ask();
  // Whether the reading thread runs; how many times the stream was opened.
  bool reading() const;
  size_t streamsOpened() const;

  // One line of the stream: {"up": n, "down": n}; false when it is not one
  // (it is then skipped). Negative or non-integer rates are no sample.
  static bool parseLine(std::string_view line, Sample& out);

 private:
  void readLoop();
  // Under mu_: a panel asked recently and the monitor is not ending.
  bool wantedLocked() const;

  const Stream stream_;
  const std::chrono::milliseconds idleAfter_;
  const std::chrono::milliseconds retryEvery_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sample> samples_;
  std::chrono::steady_clock::time_point lastAsk_;
  bool running_ = false;
  bool ending_ = false;
  size_t opened_ = 0;
  std::thread thread_;
};

}  // namespace kv
