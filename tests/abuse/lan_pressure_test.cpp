// One hostile host, or a few, on the home network against the built dev
// program: a thousand connections each holding an almost complete body,
// hostile JSON bodies shaped to blow up a parser's tree, and a thousand
// request heads trickling in a byte at a time. The program must keep its
// memory small and answer the panel's status polls throughout.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvtest::RawConnection;

using kvtest::kMemoryFigures;

// Private memory of a process in KiB (Private_Dirty + Private_Clean of
// smaps_rollup: its own pages, whether written or only read); -1 when unknown.
long privateKiB(pid_t pid) {
  std::istringstream in(kvtest::readText("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  long total = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Private_Dirty:") || line.starts_with("Private_Clean:")) {
      total = std::max(total, 0L) + std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return total;
}

// Enough descriptors for a thousand client sockets and the program's side of
// them (it inherits the limit).
void raiseDescriptorLimit() {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 4096u) << "the hard descriptor limit is too low for this test";
}

// The dev program on a scratch data folder, no core, recording nft and
// iptables first on PATH.
class Program {
 public:
  Program() {
    const std::string bin = dir_.file("bin");
    for (const char* tool : {"nft", "iptables"}) kvtest::writeScript(bin, tool, "exit 0\n");
    port_ = kvtest::freePort();
    const char* path = std::getenv("PATH");
    child_ = std::make_unique<kvtest::Child>(
        std::vector<std::string>{KV_AGENT_DEV_BIN, "-listen", "127.0.0.1:" + std::to_string(port_), "-data",
                                 dir_.file("data"), "-mihomo", dir_.file("no-core"), "-mihomo-api",
                                 "127.0.0.1:" + std::to_string(kvtest::freePort())},
        std::map<std::string, std::string>{{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}}, dir_.path());
  }
  int port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  std::string output() const { return child_->output(); }
  int status() const {
    return kvtest::rawHttp("127.0.0.1", port_, "GET /api/status HTTP/1.1\r\nHost: router\r\n\r\n").status;
  }
  bool serving() const {
    return kvtest::waitFor([&] { return status() == 200; });
  }
  // Private memory once warm and settled.
  long settledMemory() const {
    for (int i = 0; i < 10; ++i) (void)status();
    return kvtest::settledReading([&] { return privateKiB(pid()); });
  }

 private:
  kvtest::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<kvtest::Child> child_;
};

// Polls the status from 127.0.0.1 (the panel's host) until stopped; counts
// the polls, the failed ones and the slowest.
class StatusPoller {
 public:
  explicit StatusPoller(const Program& p)
      : thread_([this, &p] {
          while (!stop_) {
            const auto t0 = Clock::now();
            const int status = p.status();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            ++polls_;
            if (status != 200) ++failed_;
            slowest_ = std::max(slowest_.load(), ms);
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~StatusPoller() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int polls() const { return polls_; }
  int failed() const { return failed_; }
  double slowestMs() const { return slowest_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0}, failed_{0};
  std::atomic<double> slowest_{0};
  std::thread thread_;
};

// Samples a process's private memory every 20 ms until stopped; the peak.
class MemoryWatch {
 public:
  explicit MemoryWatch(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), privateKiB(pid));
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  ~MemoryWatch() { finish(); }
  long finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// "127.0.1.N": one of many hosts of the network, all on loopback.
std::string host(int n) { return "127.0.1." + std::to_string(n); }

// Bodies of at most 64 KiB shaped to cost a tree of values tens of times
// their size.
std::vector<std::string> hostileBodies() {
  auto repeat = [](const std::string& piece, size_t bytes) {
    std::string out;
    while (out.size() + piece.size() < bytes) out += piece;
    return out;
  };
  constexpr size_t kSize = 60 * 1024;
  std::string keys = "{";
  for (int i = 0; keys.size() < kSize; ++i) keys += "\"k" + std::to_string(i) + "\":{},";
  keys.back() = '}';
  return {
      "{\"x\":[" + repeat("{},", kSize) + "{}]}",
      "{\"x\":[" + repeat("0,", kSize) + "0],\"mode\":\"smart\"}",
      "[" + repeat("[],", kSize) + "[]]",
      keys,
      "{\"x\":\"" + std::string(kSize, 'a') + "\"}",
  };
}

TEST(LanPressure, AThousandNearLimitBodiesAndHostileJSONKeepMemorySmall) {
  raiseDescriptorLimit();
  Program agent;
  ASSERT_TRUE(agent.serving()) << agent.output();
  const long idle = agent.settledMemory();
  ASSERT_GT(idle, 0);
  constexpr long kTargetKiB = 16 * 1024;
  const std::vector<std::string> hostile = hostileBodies();

  // Sixteen clients of one host (127.0.0.9) post hostile bodies to the mode
  // switch over and over; each gets an answer (400: undecodable or no mode;
  // 503 while the bodies in flight take the budget), or, as the host opens
  // connections faster than the program has closed its last ones, its
  // connection is refused past the host's share (no reply at all, counted
  // apart); nothing changes. The panel's host (127.0.0.1) is never refused.
  std::atomic<bool> posting{true};
  std::atomic<int> decoded{0}, busy{0}, refused{0}, other{0}, lastOther{0};
  auto postHostile = [&] {
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
      clients.emplace_back([&, c] {
        for (size_t i = c; posting; ++i) {
          const std::string& body = hostile[i % hostile.size()];
          RawConnection conn("127.0.0.1", agent.port(), "127.0.0.9");
          // Read also when the send failed: a refusal may come before the
          // body is read.
          (void)conn.send("POST /api/mode HTTP/1.1\r\nHost: router\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body);
          const kvtest::RawReply r = conn.read();
          if (r.status == 400) {
            ++decoded;
          } else if (r.status == 503) {
            ++busy;
          } else if (r.status == 0) {
            ++refused;
          } else {
            ++other;
            lastOther = r.status;
          }
        }
      });
    }
    return clients;
  };

  // One phase of the load: the hostile clients (and more, from `more`)
  // while the memory is watched and the panel polls; the peak.
  auto phase = [&](const std::function<void()>& more) {
    decoded = busy = refused = other = 0;
    posting = true;
    MemoryWatch watch(agent.pid());
    StatusPoller poller(agent);
    auto clients = postHostile();
    more();
    posting = false;
    for (auto& t : clients) t.join();
    const long peak = watch.finish();
    poller.finish();
    EXPECT_EQ(poller.failed(), 0) << poller.polls() << " polls";
    EXPECT_GT(poller.polls(), 10);
    EXPECT_EQ(other, 0) << "the last answered " << lastOther;
    return peak;
  };

  // 1. The hostile bodies alone.
  const long hostilePeak = phase([] { std::this_thread::sleep_for(3s); });
  const int decodedAlone = decoded, refusedAlone = refused;
  EXPECT_GT(decodedAlone, 16);
  EXPECT_EQ(busy, 0);

  // 2. A thousand connections from 32 hosts, each announcing a body at the
  // cap and sending all of it but the last bytes, while the hostile bodies
  // keep coming.
  int opened = 0, heldAfter = 0;
  const long loadPeak = phase([&] {
    const std::string head = "POST /api/rules HTTP/1.1\r\nHost: router\r\nContent-Length: 65536\r\n\r\n";
    const std::string nearlyAll = "{\"add\":{\"domain\":\"" + std::string(65536 - 100, 'a');
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int i = 0; i < 1000; ++i) {
      auto c = std::make_unique<RawConnection>("127.0.0.1", agent.port(), host(1 + i % 32));
      if (c->connected() && c->send(head + nearlyAll)) ++opened;
      conns.push_back(std::move(c));
    }
    std::this_thread::sleep_for(2s);
    for (const auto& c : conns) heldAfter += c->openNow() ? 1 : 0;
  });
  std::printf(
      "private memory: idle %ld KiB; 16 clients posting hostile JSON: peak %ld KiB (%d answered 400, %d "
      "connections refused); 1000 near-limit bodies from 32 hosts (%d sent, %d connections still open after 2 s) "
      "with the hostile clients (%d answered 400, %d told busy, %d connections refused): peak %ld KiB; target %ld "
      "KiB\n",
      idle, hostilePeak, decodedAlone, refusedAlone, opened, heldAfter, static_cast<int>(decoded),
      static_cast<int>(busy), static_cast<int>(refused), loadPeak, kTargetKiB);
  if (kMemoryFigures) {
    EXPECT_LT(hostilePeak, kTargetKiB);
    EXPECT_LT(loadPeak, kTargetKiB);
  }
  EXPECT_EQ(agent.status(), 200);
}

TEST(LanPressure, AThousandTricklingHeadsFromOneHostLockNobodyOut) {
  raiseDescriptorLimit();
  Program agent;
  ASSERT_TRUE(agent.serving()) << agent.output();
  StatusPoller poller(agent);
  // 1,100 connections from 127.0.0.2, each sending the start of a request
  // and then one more byte every 2 s, which renews any idle time-out.
  const auto started = Clock::now();
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 1100; ++i) {
    conns.push_back(std::make_unique<RawConnection>("127.0.0.1", agent.port(), "127.0.0.2"));
    (void)conns.back()->send("GET /api/status HTTP/1.1\r\n");
  }
  std::this_thread::sleep_for(500ms);
  int held = 0;
  for (const auto& c : conns) held += c->openNow() ? 1 : 0;
  const std::string trickle = "X-Slow: " + std::string(100, 's');
  double lastCut = 0;
  int stillOpen = held;
  for (size_t i = 0; i < trickle.size() && stillOpen > 0; ++i) {
    stillOpen = 0;
    for (auto& c : conns) {
      if (!c->openNow()) continue;
      ++stillOpen;
      (void)c->send(std::string(1, trickle[i]));
    }
    if (stillOpen > 0) lastCut = std::chrono::duration<double>(Clock::now() - started).count();
    if (Clock::now() - started > 20s) break;
    std::this_thread::sleep_for(2s);
  }
  poller.finish();
  std::printf(
      "1100 trickling heads from one host: %d held by the program, the last cut %.1f s after the first was opened; "
      "%d status polls from another host, %d failed, the slowest %.0f ms\n",
      held, lastCut, poller.polls(), poller.failed(), poller.slowestMs());
  EXPECT_LE(held, 32);
  EXPECT_GT(held, 0);
  EXPECT_EQ(stillOpen, 0) << "trickling heads kept open";
  EXPECT_EQ(poller.failed(), 0);
  EXPECT_GT(poller.polls(), 20);
  EXPECT_EQ(agent.status(), 200);
}

// The panel's device (127.0.0.1) polls the status and switches the mode
// over and over while one host attacks from other addresses: every one of
// its requests is answered 200.
class PanelUser {
 public:
  explicit PanelUser(const Program& p)
      : thread_([this, &p] {
          for (int i = 0; !stop_; ++i) {
            const std::string body = i % 2 == 0 ? R"({"mode":"global"})" : R"({"mode":"smart"})";
            const int mode =
                kvtest::rawHttp("127.0.0.1", p.port(),
                                "POST /api/mode HTTP/1.1\r\nHost: router\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body)
                    .status;
            const int status = p.status();
            ++rounds_;
            if (mode != 200 || status != 200) failures_.push_back(std::to_string(mode) + "/" + std::to_string(status));
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~PanelUser() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int rounds() const { return rounds_; }
  // "mode/status" of each round with a failure (after finish()).
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::vector<std::string> failures_;
  std::thread thread_;
};

// Two attacks of one host with many addresses: 64 bodies that take the whole
// body budget and then trickle in a byte at a time, from two addresses; and
// connections from 48 addresses, as many as each may open, kept alive by a
// trickling head. Meanwhile the panel's device is never refused.
TEST(LanPressure, SlowBodiesAndManyAddressesOfOneHostLeaveThePanelWorking) {
  raiseDescriptorLimit();
  Program agent;
  ASSERT_TRUE(agent.serving()) << agent.output();
  // Each held connection gets one more byte a second (the idle time-out is
  // 5 s), for `seconds` seconds, while the panel's device works.
  auto trickle = [&](std::vector<std::unique_ptr<RawConnection>>& conns, int seconds) {
    PanelUser panel(agent);
    for (int s = 0; s < seconds; ++s) {
      for (auto& c : conns) (void)c->send("a");
      std::this_thread::sleep_for(1s);
    }
    panel.finish();
    EXPECT_TRUE(panel.failures().empty())
        << panel.failures().size() << " failed of " << panel.rounds() << ", first " << panel.failures().front();
    EXPECT_GT(panel.rounds(), 5);
  };
  {
    SCOPED_TRACE("64 bodies of 64 KiB, all but the last bytes sent, then a byte a second");
    const std::string head = "POST /api/rules HTTP/1.1\r\nHost: router\r\nContent-Length: 65536\r\n\r\n";
    const std::string start = R"({"add":{"domain":")" + std::string(65000, 'a');
    std::vector<std::unique_ptr<RawConnection>> bodies;
    for (int i = 0; i < 64; ++i) {
      bodies.push_back(
          std::make_unique<RawConnection>("127.0.0.1", agent.port(), i % 2 == 0 ? "127.0.2.1" : "127.0.2.2"));
      ASSERT_TRUE(bodies.back()->send(head + start)) << i;
    }
    // Past the time a body on the home network takes (1 s): stalled.
    std::this_thread::sleep_for(2s);
    int held = 0;
    for (const auto& c : bodies) held += c->openNow() ? 1 : 0;
    EXPECT_EQ(held, 64);
    trickle(bodies, 6);
  }
  {
    SCOPED_TRACE("48 addresses, 32 connections each, a head byte a second");
    std::vector<std::unique_ptr<RawConnection>> conns;
    for (int a = 2; a <= 49; ++a) {
      for (int i = 0; i < 32; ++i) {
        conns.push_back(std::make_unique<RawConnection>("127.0.0.1", agent.port(), "127.0.3." + std::to_string(a)));
        (void)conns.back()->send("GET /api/status HTTP/1.1\r\nX-");
      }
    }
    std::this_thread::sleep_for(500ms);
    int held = 0;
    for (const auto& c : conns) held += c->openNow() ? 1 : 0;
    EXPECT_GT(held, 900) << "the attack took less than the program holds";
    trickle(conns, 4);
  }
  EXPECT_EQ(agent.status(), 200);
}

}  // namespace
