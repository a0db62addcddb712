#include "proxy/traffic_monitor.h"

#include "core/json_util.h"

namespace kv {

TrafficMonitor::TrafficMonitor(Stream stream, std::chrono::milliseconds idleAfter, std::chrono::milliseconds retryEvery)
    : stream_(std::move(stream)), idleAfter_(idleAfter), retryEvery_(retryEvery) {}

TrafficMonitor::~TrafficMonitor() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TrafficMonitor::parseLine(std::string_view line, Sample& out) {
  auto doc = parseJSON(line);
  if (!doc || !doc->is_object()) return false;
  auto up = doc->find("up");
  auto down = doc->find("down");
  if (up == doc->end() || down == doc->end() || !up->is_number_integer() || !down->is_number_integer()) return false;
  if (up->get<long long>() < 0 || down->get<long long>() < 0) return false;
  out = {up->get<long long>(), down->get<long long>()};
  return true;
}

TrafficMonitor::View TrafficMonitor::ask() {
  std::lock_guard lock(mu_);
  lastAsk_ = std::chrono::steady_clock::now();
  if (!running_ && !ending_) {
    // A thread that ended has left its last lock already: joining is quick.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { readLoop(); });
  }
  View v;
  v.samples.assign(samples_.begin(), samples_.end());
  if (!samples_.empty()) v.now = samples_.back();
  return v;
}

bool TrafficMonitor::reading() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t TrafficMonitor::streamsOpened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

bool TrafficMonitor::wantedLocked() const {
  return !ending_ && std::chrono::steady_clock::now() - lastAsk_ < idleAfter_;
}

void TrafficMonitor::readLoop() {
  const auto onLine = [this](std::string_view line) {
    Sample s;
    if (!parseLine(line, s)) return;
    std::lock_guard lock(mu_);
    samples_.push_back(s);
    while (samples_.size() > kSamples) samples_.pop_front();
  };
  const auto keepGoing = [this] {
    std::lock_guard lock(mu_);
    return wantedLocked();
  };
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!wantedLocked()) {
        // Decided under the lock a panel's ask takes: an ask after this
        // starts a new thread.
        samples_.clear();
        running_ = false;
        return;
      }
      ++opened_;
    }
    // Ended or failed (a core that is down or restarting): asked again
    // after a pause, never in a tight loop.
    (void)stream_(onLine, keepGoing);
    std::unique_lock lock(mu_);
    if (wantedLocked()) cv_.wait_for(lock, retryEvery_, [this] { return ending_; });
  }
}

}  // namespace kv
