// Helpers of the proxy tests: recording firewall fakes on PATH, environment
// guards and core profiles that point the fake core at a loopback port.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <vector>

#include "proxy/mihomo_manager.h"
#include "support/test_support.h"

namespace kvproxytest {

inline std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(kvtest::readText(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Recording stand-ins of nft, iptables and ip6tables (tests/fixtures/firewall)
// put first on PATH for the guard's life, so the supervisor never reaches the
// machine's real firewall. Each call is logged as "prog|arg|arg|..." into
// calls(); each program keeps its rules in a file, so checks, inserts and
// deletes behave as on a router (nft as on one with fw4).
class FakeFirewall {
 public:
  FakeFirewall() {
    const std::string d = dir_.path();
    const std::string fakes = std::string(KV_FIXTURES_DIR) + "/firewall/";
    kvtest::writeText(d + "/nft", kvtest::readText(fakes + "nft"), 0755);
    for (const char* name : {"iptables", "ip6tables"}) {
      kvtest::writeText(d + "/" + name, kvtest::readText(fakes + "iptables"), 0755);
    }
    path_.emplace(d);
  }
  std::vector<std::string> calls() const { return readLines(dir_.file("calls")); }
  // "CHAIN ARGS..." per rule.
  std::vector<std::string> rules() const { return readLines(dir_.file("iptables.rules")); }
  std::vector<std::string> rules6() const { return readLines(dir_.file("ip6tables.rules")); }
  // "CHAIN HANDLE RULE" per rule of fw4's table.
  std::vector<std::string> nftRules() const { return readLines(dir_.file("nft.rules")); }
  const std::string& dir() const { return dir_.path(); }

 private:
  kvtest::TempDir dir_;
  std::optional<kvtest::PathPrepend> path_;
};

// The rules the agent opens, as the stand-ins keep them.
inline const std::vector<std::string> kIptablesRules = {"FORWARD -i kv-tun -j ACCEPT", "FORWARD -o kv-tun -j ACCEPT",
                                                        "INPUT -i kv-tun -j ACCEPT"};
inline const std::vector<std::string> kAgentNftRules = {
    "forward iifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\"",
    "forward oifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\"",
    "input iifname \"kv-tun\" accept comment \"kelvanor-router agent: kv-tun\""};

// FakeFirewall::nftRules() as "CHAIN RULE", without the handles.
inline std::vector<std::string> withoutHandles(std::vector<std::string> rules) {
  for (auto& r : rules) {
    const auto chainEnd = r.find(' ');
    const auto handleEnd = r.find(' ', chainEnd + 1);
    if (chainEnd != std::string::npos && handleEnd != std::string::npos) r.erase(chainEnd, handleEnd - chainEnd);
  }
  return rules;
}

// For tests that stand a controller of their own (or a core they started
// themselves) in for the manager's core: the manager calls it as its own.
inline void standIn(kv::MihomoManager& m) {
  m.controllerGate = [] { return kv::Status{}; };
}

// Sets (or with nullopt removes) one environment variable for the guard's life.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Sends sig to one process the test started. A pid that is not positive
// would reach a whole process group, or with -1 every process the test may
// signal: the test fails instead.
inline void signalProcess(pid_t pid, int sig) {
  ASSERT_GT(pid, 0) << "no process to signal";
  ::kill(pid, sig);
}

// The clock and the pause of a manager's restarts under the test's hand.
// Each pause is recorded; a held pause returns only once released (all, or
// one by one) or cut short by its token, an unheld one at once. Time moves only when told.
class FakeRestartTime {
 public:
  using Clock = std::chrono::steady_clock;

  // Before the manager's first Start; must outlive the manager.
  void install(kv::MihomoManager& m) {
    m.restartClock = [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
    m.restartPause = [this](std::chrono::milliseconds delay, std::stop_token stop) {
      std::unique_lock lock(mu_);
      pauses_.push_back(delay);
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return !held_ || permits_ > 0; });
      if (held_ && permits_ > 0) --permits_;
    };
  }
  // Lets one held pause (begun or to come) end.
  void releaseOne() {
    {
      std::lock_guard lock(mu_);
      ++permits_;
    }
    cv_.notify_all();
  }
  void hold(bool held) {
    {
      std::lock_guard lock(mu_);
      held_ = held;
    }
    cv_.notify_all();
  }
  void advance(Clock::duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Waits until n pauses have begun.
  bool awaitPauses(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return pauses_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  Clock::time_point now_{};
  std::vector<std::chrono::milliseconds> pauses_;
  bool held_ = true;
  int permits_ = 0;
};

inline std::string mihomoProfile(int port, const std::string& secret) {
  return "mixed-port: 7890\n"
         "external-controller: 127.0.0.1:" +
         std::to_string(port) +
         "\n"
         "secret: \"" +
         secret +
         "\"\n"
         "proxies:\n"
         "  - name: \"🇳🇱 Нидерланды\"\n"
         "    type: vless\n"
         "  - name: \"Авто | Быстрый\"\n"
         "    type: trojan\n";
}

inline std::string singboxProfile(int port, const std::string& secret) {
  return R"({"experimental":{"clash_api":{"external_controller":"127.0.0.1:)" + std::to_string(port) +
         R"(","secret":")" + secret +
         R"("}},"outbounds":[{"type":"vless","tag":"NL"},{"type":"direct","tag":"direct"}]})";
}

}  // namespace kvproxytest
