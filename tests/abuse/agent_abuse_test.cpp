// Abuse of the built dev program: SIGKILL at random moments while clients
// change settings (the state file and the core profile must always be whole),
// and hundreds of idle connections held open (the panel must still answer and
// the memory must come back once they close).
//
// The program runs from a copy in a scratch folder with recording nft and
// iptables first on PATH, paired with the fake provisioning service and the
// fake core as its core program.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "core/state.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Private (anonymous) resident memory of a process in KiB, -1 when unknown.
long rssAnonKiB(pid_t pid) {
  std::istringstream in(kvtest::readText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("RssAnon:")) return std::strtol(line.c_str() + 8, nullptr, 10);
  }
  return -1;
}

// Open descriptors of a process (the agent holds one per accepted connection).
long openDescriptors(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// The command line of a process with its NULs as blanks ("" when gone).
std::string cmdline(pid_t pid) {
  // (kvtest::readText: std::filebuf throws when the process ends meanwhile.)
  std::string s = kvtest::readText("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

// Live (not zombie) processes other than this one whose command line names
// folder.
std::vector<pid_t> processesOf(const std::string& folder) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || cmdline(pid).find(folder) == std::string::npos) continue;
    const std::string stat = kvtest::readText("/proc/" + name + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  return out;
}

// SIGKILLs the processes left running on folder (a core ends with its agent,
// but one may still be on its way out), waits until they are gone
// so the controller port is free again, and returns how many there were.
int killProcessesOf(const std::string& folder) {
  const std::vector<pid_t> found = processesOf(folder);
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  kvtest::waitFor([&] { return processesOf(folder).empty(); });
  return static_cast<int>(found.size());
}

// A scratch installation: the program copy, recording firewall tools, the
// fake provisioning service, and the data folder.
class Sandbox {
 public:
  Sandbox() {
    bin_ = dir_.file("bin");
    for (const char* tool : {"nft", "iptables", "ip6tables"}) {
      kvtest::writeScript(bin_, tool, std::string("echo \"") + tool + " $*\" >> " + bin_ + "/firewall.log\nexit 0\n");
    }
    program_ = dir_.file("kelvanor-router-dev");
    std::filesystem::copy_file(KV_AGENT_DEV_BIN, program_);
    data_ = dir_.file("data");
    providerPort_ = kvtest::freePort();
    provider_ = std::make_unique<kvtest::Child>(
        std::vector<std::string>{KV_FAKE_fake_provider, "--port", std::to_string(providerPort_)});
    kvtest::waitFor([&] { return provider_->output().find("listening") != std::string::npos; });
    port_ = kvtest::freePort();
    api_ = kvtest::freePort();
  }
  ~Sandbox() {
    agent_.reset();
    killProcessesOf(data_);
  }

  bool providerReady() const { return provider_->output().find("listening") != std::string::npos; }
  const std::string& data() const { return data_; }
  const std::string& bin() const { return bin_; }
  int port() const { return port_; }
  kvtest::Child* agent() { return agent_.get(); }

  void startAgent() {
    const char* path = std::getenv("PATH");
    std::map<std::string, std::string> env = {
        {"PATH", bin_ + ":" + (path ? path : "/usr/bin:/bin")},
        {"KV_DEV_SCHEME", "http"},
        {"KV_DEV_MAIN_HOST", "127.0.0.1:" + std::to_string(providerPort_)},
        {"KV_DEV_MIRROR_HOST", "127.0.0.1"},
        {"KV_DEV_MIRROR_PORT", std::to_string(providerPort_)},
    };
    agent_ = std::make_unique<kvtest::Child>(
        std::vector<std::string>{program_, "-listen", "127.0.0.1:" + std::to_string(port_), "-data", data_, "-mihomo",
                                 KV_FAKE_fake_core, "-mihomo-api", "127.0.0.1:" + std::to_string(api_)},
        env, dir_.path());
  }
  bool waitServing(std::chrono::milliseconds limit = 10s) {
    return kvtest::waitFor([&] { return kvtest::http(port_, "GET", "/api/status").status == 200; }, limit);
  }
  // SIGKILL the agent and everything left running on its data folder.
  void killAll() {
    if (agent_) {
      agent_->kill(SIGKILL);
      agent_->wait();
    }
    killProcessesOf(data_);
  }

 private:
  kvtest::TempDir dir_;
  std::string bin_, program_, data_;
  int providerPort_ = 0, port_ = 0, api_ = 0;
  std::unique_ptr<kvtest::Child> provider_;
  std::unique_ptr<kvtest::Child> agent_;
};

// What every settings change may leave behind: one complete profile.
::testing::AssertionResult wholeProfile(const std::string& text, const std::string& fixtureEnd) {
  if (!text.starts_with("# Managed by kelvanor-router")) {
    return ::testing::AssertionFailure() << "no header: " << text.substr(0, 80);
  }
  if (text.find("\nrules:\n") == std::string::npos) return ::testing::AssertionFailure() << "no rules: line";
  if (!text.ends_with(fixtureEnd)) {
    return ::testing::AssertionFailure() << "cut short, ends with: "
                                         << text.substr(text.size() > 80 ? text.size() - 80 : 0);
  }
  return ::testing::AssertionSuccess();
}

// The last line of the subscription fixture, which the patch keeps as is.
std::string fixtureLastLine() {
  std::string fixture = kvtest::fixture("subscription/mihomo_profile.yaml");
  auto cut = fixture.rfind('\n', fixture.size() - 2);
  return fixture.substr(cut + 1);
}

// One settings-changing request, picked at random.
void randomChange(int port, std::mt19937& rng) {
  static const char* kDomains[] = {"example.com", "video.example.org", "games.example.net", "a-b_c.example"};
  static const char* kModes[] = {"smart", "game", "global", "whitelist"};
  static const char* kPolicies[] = {"auto", "direct", "global"};
  const char* domain = kDomains[rng() % 4];
  switch (rng() % 7) {
    case 0:
      kvtest::http(port, "POST", "/api/rules",
                   std::string(R"({"add":{"domain":")") + domain + R"(","action":")" + (rng() % 2 ? "vpn" : "direct") +
                       R"("}})");
      break;
    case 1:
      kvtest::http(port, "POST", "/api/rules", std::string(R"({"remove":")") + domain + R"("})");
      break;
    case 2:
      kvtest::http(port, "POST", "/api/rules", rng() % 2 ? R"({"adblock":true})" : R"({"adblock":false})");
      break;
    case 3:
      kvtest::http(
          port, "POST", "/api/devices/policy",
          "{\"ip\":\"192.168.1." + std::to_string(100 + rng() % 5) + "\",\"policy\":\"" + kPolicies[rng() % 3] + "\"}");
      break;
    case 4:
      kvtest::http(port, "POST", "/api/mode", std::string(R"({"mode":")") + kModes[rng() % 4] + R"("})");
      break;
    case 5:
      // Mostly on: a core that is off is not restarted by later changes.
      kvtest::http(port, "POST", "/api/toggle", rng() % 4 ? R"({"enabled":true})" : R"({"enabled":false})");
      break;
    default:
      kvtest::http(port, "POST", "/api/subscription/update", "");
      break;
  }
}

TEST(AgentAbuse, SurvivesSigkillWhileSettingsChange) {
  Sandbox sb;
  ASSERT_TRUE(sb.providerReady());
  sb.startAgent();
  ASSERT_TRUE(sb.waitServing()) << sb.agent()->output();
  auto act = kvtest::http(sb.port(), "POST", "/api/activate", R"({"code":"482915","mode":"smart"})");
  ASSERT_EQ(act.status, 200) << act.body;
  const std::string profilePath = sb.data() + "/config.yaml";
  const std::string statePath = sb.data() + "/state.json";
  const std::string fixtureEnd = fixtureLastLine();
  ASSERT_TRUE(wholeProfile(kvtest::readText(profilePath), fixtureEnd));

  const int kKills = 200;
  const int kClients = 4;
  std::mt19937 rng(20250101u);
  int survived = 0, duringStartup = 0, coresKilled = 0;
  long requests = 0;
  std::set<std::string> profilesSeen, statesSeen;  // distinct contents found after the kills
  const auto started = Clock::now();
  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    if (kill > 0) sb.startAgent();
    // One kill in eight lands during start-up, before the program serves.
    const bool early = kill % 8 == 7;
    if (!early) {
      ASSERT_TRUE(sb.waitServing()) << sb.agent()->output();
    }

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, seed = rng()] {
        std::mt19937 local(seed);
        while (!stop) {
          randomChange(sb.port(), local);
          ++sent;
        }
      });
    }
    // The kill moment itself is what is randomised here.
    std::this_thread::sleep_for(std::chrono::milliseconds(early ? rng() % 30 : 20 + rng() % 300));
    sb.agent()->kill(SIGKILL);
    sb.agent()->wait();
    stop = true;
    for (auto& t : clients) t.join();
    requests += sent;
    coresKilled += killProcessesOf(sb.data());
    if (early) ++duringStartup;

    auto state = kv::LoadState(statePath);
    ASSERT_TRUE(state.has_value()) << state.error().text << "\n" << kvtest::readText(statePath);
    const kv::StateData s = (*state)->Snapshot();
    ASSERT_FALSE(s.SubURL.empty()) << "the pairing was lost:\n" << kvtest::readText(statePath);
    ASSERT_FALSE(s.MihomoSecret.empty());
    ASSERT_TRUE(s.Mode.Valid()) << s.Mode.value;
    const std::string profile = kvtest::readText(profilePath);
    ASSERT_TRUE(wholeProfile(profile, fixtureEnd));
    profilesSeen.insert(profile);
    statesSeen.insert(kvtest::readText(statePath));
    ++survived;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf(
      "kills survived: %d of %d (%d during start-up), %ld requests sent, %zu distinct profiles and %zu distinct "
      "state files found, %d core processes cleaned up, %.1f s\n",
      survived, kKills, duringStartup, requests, profilesSeen.size(), statesSeen.size(), coresKilled, seconds);
  EXPECT_EQ(survived, kKills);
  // The clients did reach the program and the kills did land between different settings.
  EXPECT_GT(requests, kKills);
  EXPECT_GT(profilesSeen.size(), 10u);
  EXPECT_GT(statesSeen.size(), 10u);
}

// A plain TCP connection to the agent that sends nothing or a partial
// request, from one of the loopback addresses 127.0.0.x (the agent lets each
// host of the network hold only so many connections).
class IdleConnection {
 public:
  IdleConnection(int port, const std::string& partial, uint8_t fromHost = 1) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + fromHost);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) close();
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
    if (fd_ >= 0 && !partial.empty() && ::send(fd_, partial.data(), partial.size(), MSG_NOSIGNAL) < 0) close();
  }
  ~IdleConnection() { close(); }
  IdleConnection(const IdleConnection&) = delete;
  IdleConnection& operator=(const IdleConnection&) = delete;
  bool connected() const { return fd_ >= 0; }
  // Still open on the server's side: nothing to read and no end of stream.
  bool open() const {
    if (fd_ < 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(AgentAbuse, AnswersAndReleasesMemoryWithFiveHundredIdleConnections) {
  Sandbox sb;
  ASSERT_TRUE(sb.providerReady());
  sb.startAgent();
  ASSERT_TRUE(sb.waitServing()) << sb.agent()->output();
  const pid_t pid = sb.agent()->pid();
  // Warm up the paths measured below, so the idle figure includes their caches.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(kvtest::http(sb.port(), "GET", "/").status, 200);
    ASSERT_EQ(kvtest::http(sb.port(), "GET", "/api/status").status, 200);
  }
  long baseDescriptors = -1;
  ASSERT_TRUE(kvtest::waitFor([&] {
    long before = openDescriptors(pid);
    std::this_thread::sleep_for(50ms);  // settle: the warm-up's connections close
    baseDescriptors = openDescriptors(pid);
    return before == baseDescriptors;
  }));
  // Settled: the warm-up's worker threads have ended and handed their memory back.
  long idle = -1;
  kvtest::waitFor(
      [&] {
        long before = rssAnonKiB(pid);
        std::this_thread::sleep_for(500ms);
        idle = rssAnonKiB(pid);
        return before == idle;
      },
      15s);
  ASSERT_GT(idle, 0);
  auto held = [&] { return openDescriptors(pid) - baseDescriptors; };

  // At most a few connections wait to be accepted at any time; each
  // accepted one holds a descriptor of the agent, which is how they are
  // counted.
  const int kConnections = 500;
  std::vector<std::unique_ptr<IdleConnection>> conns(kConnections);
  auto openAll = [&] {
    for (int i = 0; i < kConnections; ++i) {
      if (conns[i] && conns[i]->open()) continue;
      kvtest::waitFor(
          [&] {
            long pending = 0;
            for (const auto& c : conns) pending += c && c->connected() ? 1 : 0;
            return pending - held() < 4;
          },
          2s);
      // Every other one has sent the start of a request and stopped; they
      // come from 25 hosts, 20 each.
      conns[i] = std::make_unique<IdleConnection>(sb.port(), i % 2 ? "GET /api/status HTTP/1.1\r\nHost: x" : "",
                                                  static_cast<uint8_t>(2 + i % 25));
    }
  };
  struct Round {
    double openSeconds = 0;
    long heldBefore = 0, heldAfter = 0, during = 0, after = -1;
  };
  // Opens and holds all of them, times the two pages, then lets go: either
  // waits for the server's read timeout to drop them, or closes them.
  auto round = [&](bool serverDrops) {
    Round r;
    const auto opened = Clock::now();
    openAll();
    r.openSeconds = std::chrono::duration<double>(Clock::now() - opened).count();
    // The server drops a connection after a few idle seconds; re-open the
    // ones it dropped while the others were opened, once.
    openAll();
    EXPECT_TRUE(kvtest::waitFor([&] { return held() >= kConnections; }, 5s)) << held() << " held";
    r.heldBefore = held();

    // The program answers while they are held. A liveness bound, not a benchmark.
    for (const char* path : {"/", "/api/status"}) {
      const auto t0 = Clock::now();
      auto reply = kvtest::http(sb.port(), "GET", path);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::printf("GET %s with %ld idle connections held: %d in %.1f ms\n", path, r.heldBefore, reply.status, ms);
      EXPECT_EQ(reply.status, 200) << path;
      EXPECT_LT(ms, 1000.0) << path;
    }
    r.during = rssAnonKiB(pid);
    r.heldAfter = held();
    // An idle connection costs the agent a small buffer, no thread.
    EXPECT_LT(r.during - idle, 4096) << "idle " << idle << " KiB, " << r.heldAfter << " held";

    if (serverDrops) {
      // Left alone, they are dropped by the server's read timeout.
      const bool dropped = kvtest::waitFor(
          [&] {
            for (const auto& c : conns) {
              if (c->open()) return false;
            }
            return true;
          },
          30s);
      EXPECT_TRUE(dropped) << "idle connections kept open by the server";
      std::printf("all idle connections dropped by the server %.1f s after the first was opened\n",
                  std::chrono::duration<double>(Clock::now() - opened).count());
    }
    for (auto& c : conns) c.reset();
    EXPECT_TRUE(kvtest::waitFor([&] { return held() <= 0; })) << held() << " connections left";
    // Give the exiting threads a moment to hand their memory back.
    kvtest::waitFor([&] { return rssAnonKiB(pid) < idle + 2048; }, 3s);
    r.after = rssAnonKiB(pid);
    std::printf(
        "round: %d connections opened in %.2f s, held before/after the requests %ld/%ld; "
        "RssAnon idle %ld KiB, during %ld KiB, after closing %ld KiB\n",
        kConnections, r.openSeconds, r.heldBefore, r.heldAfter, idle, r.during, r.after);
    return r;
  };

  const Round first = round(true);
  const Round second = round(false);
  const Round third = round(false);
  // None of them was dropped while the two pages were answered; the page
  // requests' own descriptors (the client's, the controller's) may not be
  // closed yet at that moment.
  EXPECT_GE(first.heldAfter, kConnections);
  EXPECT_LE(first.heldAfter, kConnections + 2);
  // What stays after the first round is the C library's caches (freed heap
  // it keeps for reuse), which are bounded ...
  EXPECT_LT(first.after, idle + 4096) << "idle " << idle << " KiB";
  // ... so a thousand more connections must not add to it: a per-connection
  // leak of even one KiB would.
  EXPECT_LT(third.after, first.after + 512)
      << "after the rounds: " << first.after << ", " << second.after << ", " << third.after << " KiB";
  EXPECT_EQ(kvtest::http(sb.port(), "GET", "/api/status").status, 200);
}

}  // namespace
