// The supervisor with the fake core as a real child, a fake init.d script,
// recording firewall fakes and the atomic profile write.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/process.h"
#include "proxy/mihomo_manager.h"
#include "proxy_test_util.h"
#include "support/raw_http_server.h"

namespace {

using kvproxytest::EnvGuard;
using kvproxytest::FakeFirewall;
using kvproxytest::readLines;
using kvproxytest::signalProcess;

bool hasLine(const std::vector<std::string>& lines, const std::string& suffix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(suffix); });
}

size_t countPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// The pid the fake core wrote into its args file, once the file is there.
pid_t corePid(const std::string& argsFile) {
  pid_t pid = -1;
  kvtest::waitFor([&] {
    for (const auto& l : readLines(argsFile)) {
      if (l.starts_with("pid ")) pid = std::stoi(l.substr(4));
    }
    return pid > 0;
  });
  return pid;
}

// The ring's lines without their "[HH:MM:SS] " stamps.
std::vector<std::string> stripStamps(std::vector<std::string> lines) {
  for (auto& l : lines) l = l.substr(l.find("] ") + 2);
  return lines;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(Supervisor, CoreChoiceAndProfileName) {
  struct Case {
    const char* core;
    const char* wantType;
    const char* wantProfile;
  } cases[] = {{"singbox", "singbox", "config.json"},
               {"sing-box", "mihomo", "config.yaml"},
               {"SINGBOX", "mihomo", "config.yaml"},
               {"mihomo", "mihomo", "config.yaml"},
               {"", "mihomo", "config.yaml"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    kv::MihomoManager m(c.core, "/bin/core", "/data", "127.0.0.1:9090", "s");
    EXPECT_EQ(m.CoreType, c.wantType);
    EXPECT_EQ(m.ConfigPath, std::string("/data/") + c.wantProfile);
    EXPECT_TRUE(m.ServiceCmd.empty());
  }
}

class DirectMode : public ::testing::Test {
 protected:
  void SetUp() override { port = kvtest::freePort(); }
  void TearDown() override {
    if (m) (void)m->Stop();
  }

  // A manager over the fake core (or over `binary`) with a profile in place.
  // Its restarts pause on `time`, held until the test releases them.
  kv::MihomoManager& manager(const std::string& core = "mihomo", const std::string& binary = KV_FAKE_fake_core) {
    m = std::make_unique<kv::MihomoManager>(core, binary, tmp.file("data"), "127.0.0.1:" + std::to_string(port), "sec");
    time.install(*m);
    EXPECT_TRUE(m->WriteConfigAtomic(core == "singbox" ? kvproxytest::singboxProfile(port, "sec")
                                                       : kvproxytest::mihomoProfile(port, "sec")));
    return *m;
  }
  bool logged(const std::string& suffix) {
    return kvtest::waitFor([&] { return hasLine(m->RecentLogs(0), suffix); });
  }
  size_t starts() { return countPrefix(readLines(tmp.file("runs")), "run "); }

  FakeFirewall fw;  // before anything that could start a core
  kvtest::TempDir tmp;
  EnvGuard argsFile{"FAKE_CORE_ARGS_FILE", tmp.file("args")};
  EnvGuard runsFile{"FAKE_CORE_RUNS_FILE", tmp.file("runs")};
  int port = 0;
  kvproxytest::FakeRestartTime time;  // outlives the manager
  std::unique_ptr<kv::MihomoManager> m;
};

// The profile is judged again before every start, not only when installed:
// one that names a path outside the core's files folder (written by hand,
// by an older agent, or reaching out through a link planted since) is not
// started, and says why.
TEST_F(DirectMode, AProfileWhosePathsLeaveTheCoresFilesIsNotStarted) {
  struct Case {
    const char* name;
    const char* core;
    std::string extra;  // appended to the profile (mihomo) or merged into it (sing-box)
    bool plantLink;     // files/up made a link to the data folder after the first start
    std::string why;
  };
  const Case cases[] = {
      {"mihomo provider over the state", "mihomo",
       "rule-providers:\n  a:\n    type: http\n    url: http://192.0.2.1/a\n    path: ./state.json\n", false,
       "rule-providers.a.path ./state.json"},
      {"mihomo provider through a link planted later", "mihomo",
       "rule-providers:\n  a:\n    type: http\n    url: http://192.0.2.1/a\n    path: files/up/state.json\n", true,
       "rule-providers.a.path files/up/state.json"},
      {"sing-box log over the state", "singbox", R"("log":{"output":"../state.json"},)", false,
       "log.output ../state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp.file("data"));
    std::filesystem::remove(tmp.file("runs"));
    auto& mgr = manager(c.core);
    std::string profile = std::string(c.core) == "singbox" ? kvproxytest::singboxProfile(port, "sec")
                                                           : kvproxytest::mihomoProfile(port, "sec") + c.extra;
    if (std::string(c.core) == "singbox") profile.insert(1, c.extra);
    ASSERT_TRUE(mgr.WriteConfigAtomic(profile));
    if (c.plantLink) {
      ASSERT_TRUE(mgr.Start());
      ASSERT_TRUE(mgr.Stop());
      // The core may have made the folder for its download already: the
      // link takes its place.
      std::filesystem::remove_all(mgr.CoreHome + "/files/up");
      ASSERT_EQ(::symlink(tmp.file("data").c_str(), (mgr.CoreHome + "/files/up").c_str()), 0) << std::strerror(errno);
    }
    const size_t before = starts();
    auto st = mgr.Start();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text.find(c.why), std::string::npos) << st.error().text;
    EXPECT_EQ(starts(), before);  // the core never ran on it
    EXPECT_FALSE(mgr.CoreRunning());
    const auto cond = mgr.Condition();
    EXPECT_EQ(cond.phase, kv::CoreCondition::Phase::Failed);
    EXPECT_EQ(cond.error, st.error().text);
    EXPECT_TRUE(logged("mihomo not started: " + st.error().text));
  }
}

// Whoever listens on the controller port while no core of the agent runs
// (the VPN off, the core stopped or never started) gets nothing from the
// agent, least of all its secret; nor does a stranger on the port while the
// agent's own core runs but serves elsewhere.
TEST_F(DirectMode, NoSecretForAStrangerOnTheControllerPort) {
  kvtest::RawHttpServer stranger(
      [](const std::string&) { return kvtest::RawHttpServer::Answer{kvtest::RawHttpServer::head(200, 2) + "{}"}; });
  port = stranger.port();
  auto& mgr = manager();
  auto callEverything = [&] {
    EXPECT_FALSE(mgr.IsRunning());
    EXPECT_FALSE(mgr.LookAtCore().running);
    EXPECT_FALSE(mgr.GetMainProxies());
    EXPECT_FALSE(mgr.SetMode({"global"}));
    EXPECT_FALSE(mgr.SelectProxy("g", "p"));
    EXPECT_FALSE(mgr.PingGroup("g"));
  };
  {
    SCOPED_TRACE("never started");
    callEverything();
  }
  // The agent's core serves its controller on another port than the one
  // the agent asks.
  const int elsewhere = kvtest::freePort();
  ASSERT_TRUE(mgr.WriteConfigAtomic(kvproxytest::mihomoProfile(elsewhere, "sec")));
  ASSERT_TRUE(mgr.Start());
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(elsewhere, "GET", "/version").status == 401; }));
  {
    SCOPED_TRACE("its own core runs, a stranger holds the port");
    callEverything();
    const std::string reason = "порт контроллера " + std::to_string(port) + " занят другой программой, не ядром агента";
    EXPECT_EQ(mgr.Condition().error, reason);
    EXPECT_EQ(kv::errString(mgr.SetMode({"global"})), reason);
    EXPECT_TRUE(logged("controller port " + std::to_string(port) + " is held by another program, not the core (pid " +
                       std::to_string(corePid(tmp.file("args"))) + "): the secret is not sent"));
  }
  ASSERT_TRUE(mgr.Stop());
  {
    SCOPED_TRACE("stopped");
    callEverything();
  }
  EXPECT_EQ(stranger.requests(), std::vector<std::string>{});
}

// The check finds the port in the child's own descriptors: with the core on
// the port, the controller is asked as before.
TEST_F(DirectMode, TheOwnCoreOnThePortIsAsked) {
  auto& mgr = manager("singbox");
  ASSERT_TRUE(mgr.Start());
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  EXPECT_TRUE(mgr.GetMainProxies());
  EXPECT_EQ(mgr.Condition().error, "");
  ASSERT_TRUE(mgr.Stop());
  EXPECT_FALSE(mgr.IsRunning());
}

TEST_F(DirectMode, CommandLineAndEnvironmentPerCore) {
  struct Case {
    const char* core;
    std::vector<std::string> wantArgs;
    const char* memLimit;
    const char* gogc;
    const char* proxiesLine;
  } cases[] = {
      // The core's home is a folder of its own; the profile stays in the
      // data folder, given by its absolute path.
      {"mihomo", {"-d", "DATA/core", "-f", "DATA/config.yaml"}, "24MiB", "20", "] fake-core: 2 proxies"},
      {"singbox", {"run", "-D", "DATA/core", "-c", "DATA/config.json"}, "14MiB", "15", "] fake-core: 1 proxies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.core);
    std::filesystem::remove(tmp.file("args"));
    auto& mgr = manager(c.core);
    ASSERT_TRUE(mgr.Start());
    ASSERT_GT(corePid(tmp.file("args")), 0);
    std::vector<std::string> want;
    for (auto a : c.wantArgs) {
      if (a.starts_with("DATA")) a.replace(0, 4, tmp.file("data"));
      want.push_back("arg " + a);
    }
    want.push_back(std::string("GOMEMLIMIT=") + c.memLimit);
    want.push_back(std::string("GOGC=") + c.gogc);
    auto got = readLines(tmp.file("args"));
    got.pop_back();  // pid
    EXPECT_EQ(got, want);
    // The controller comes up on the address the profile names.
    EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
    // Both output streams reach the ring.
    EXPECT_TRUE(logged(c.proxiesLine));  // stdout, sent with "\r\n"
    EXPECT_TRUE(logged("fake-core: controller at 127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(mgr.Stop());
  }
}

TEST_F(DirectMode, SecondStartKillsAndReapsTheFirst) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  pid_t first = corePid(tmp.file("args"));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  std::filesystem::remove(tmp.file("args"));

  ASSERT_TRUE(mgr.Start());
  // Start returns only after the first child has been killed and reaped.
  EXPECT_TRUE(processGone(first));
  pid_t second = corePid(tmp.file("args"));
  EXPECT_NE(second, first);
  EXPECT_TRUE(logged("] mihomo stopped: signal: killed"));
  // The second core could bind the controller port the first one held.
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));

  // Two starts, each opening once: in fw4 (no package files here) and in
  // iptables and ip6tables.
  EXPECT_EQ(kvproxytest::withoutHandles(fw.nftRules()), kvproxytest::kAgentNftRules);
  EXPECT_EQ(fw.rules(), kvproxytest::kIptablesRules);
  EXPECT_EQ(fw.rules6(), kvproxytest::kIptablesRules);

  ASSERT_TRUE(mgr.Stop());
  EXPECT_TRUE(processGone(second));
  EXPECT_TRUE(fw.nftRules().empty());
  EXPECT_TRUE(fw.rules().empty());
  EXPECT_TRUE(fw.rules6().empty());
  EXPECT_FALSE(mgr.IsRunning());
  // The agent's own kills are never followed by a restart.
  EXPECT_TRUE(time.pauses().empty());
  EXPECT_EQ(starts(), 2u);
}

// What SIGTERM and SIGINT run: the core stopped through Stop, the firewall
// cleared, and no start afterwards (a refresh or a click in flight).
TEST_F(DirectMode, ShutdownStopsTheCoreAndRefusesLaterStarts) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  const pid_t core = corePid(tmp.file("args"));
  ASSERT_GT(core, 0);
  ASSERT_EQ(fw.rules6().size(), 3u);

  ASSERT_TRUE(mgr.Shutdown());
  EXPECT_TRUE(processGone(core));
  EXPECT_TRUE(logged("] mihomo stopped: signal: killed"));
  EXPECT_TRUE(fw.nftRules().empty());
  EXPECT_TRUE(fw.rules().empty());
  EXPECT_TRUE(fw.rules6().empty());

  std::filesystem::remove(tmp.file("args"));
  const size_t callsBefore = fw.calls().size();
  auto st = mgr.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the agent is stopping");
  EXPECT_FALSE(kvtest::exists(tmp.file("args")));
  EXPECT_EQ(fw.calls().size(), callsBefore);
}

TEST_F(DirectMode, MissingProgramAfterGoodStart) {
  const std::string copy = tmp.file("core-copy");
  std::filesystem::copy_file(KV_FAKE_fake_core, copy);
  auto& mgr = manager("mihomo", copy);
  ASSERT_TRUE(mgr.Start());
  pid_t first = corePid(tmp.file("args"));
  ASSERT_GT(first, 0);
  std::filesystem::remove(copy);
  size_t callsBefore = fw.calls().size();

  auto st = mgr.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "ядро mihomo не найдено по пути " + copy);
  EXPECT_TRUE(processGone(first));
  EXPECT_EQ(fw.calls().size(), callsBefore);  // no firewall command for this attempt
  EXPECT_TRUE(logged("] mihomo stopped: signal: killed"));

  // Nothing is recorded any more: Stop kills nothing and only clears the
  // rules the first start added.
  ASSERT_TRUE(mgr.Stop());
  EXPECT_TRUE(fw.nftRules().empty());
  EXPECT_TRUE(fw.rules().empty());
  EXPECT_TRUE(fw.rules6().empty());
}

TEST_F(DirectMode, StopWithNothingRunningClearsRules) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Stop());
  EXPECT_EQ(fw.calls(), (std::vector<std::string>{
                            "nft|-a|list|chain|inet|fw4|forward", "nft|-a|list|chain|inet|fw4|input",
                            "iptables|-D|FORWARD|-i|kv-tun|-j|ACCEPT", "iptables|-D|FORWARD|-o|kv-tun|-j|ACCEPT",
                            "iptables|-D|INPUT|-i|kv-tun|-j|ACCEPT", "ip6tables|-D|FORWARD|-i|kv-tun|-j|ACCEPT",
                            "ip6tables|-D|FORWARD|-o|kv-tun|-j|ACCEPT", "ip6tables|-D|INPUT|-i|kv-tun|-j|ACCEPT"}));
}

TEST_F(DirectMode, CoreExitingByItself) {
  struct Case {
    const char* code;
    const char* wantLine;
  } cases[] = {{"3", "] mihomo stopped: exit status 3"}, {"0", "] mihomo exited cleanly"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EnvGuard after("FAKE_CORE_EXIT_AFTER_MS", "50");
    EnvGuard code("FAKE_CORE_EXIT_CODE", c.code);
    auto& mgr = manager();
    ASSERT_TRUE(mgr.Start());
    EXPECT_TRUE(logged(c.wantLine));
    EXPECT_TRUE(logged("fake-core: exiting with " + std::string(c.code)));
    EXPECT_FALSE(mgr.IsRunning());
    // The ended child is still recorded; Stop neither signals nor fails.
    ASSERT_TRUE(mgr.Stop());
    EXPECT_EQ(countPrefix(stripStamps(m->RecentLogs(0)), "mihomo "), 1u);
  }
}

// A core that stops by itself (killed from outside: the kernel's OOM
// killer, say) is started again after 1, 2, 4, ... s, at most 60 s apart; one
// that stayed up five minutes starts the count afresh.
TEST_F(DirectMode, CoreThatStopsByItselfComesBackAfterGrowingPauses) {
  using namespace std::chrono_literals;
  time.hold(false);
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  pid_t pid = corePid(tmp.file("args"));
  ASSERT_GT(pid, 0);
  auto stopFromOutside = [&](int sig) {
    std::filesystem::remove(tmp.file("args"));
    signalProcess(pid, sig);
    pid_t next = corePid(tmp.file("args"));
    EXPECT_NE(next, pid);
    pid = next;
  };
  stopFromOutside(SIGTERM);
  for (int i = 0; i < 7 && pid > 0; ++i) stopFromOutside(SIGKILL);
  ASSERT_GT(pid, 0);
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(time.pauses(), (std::vector<ms>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));

  time.advance(5min);
  stopFromOutside(SIGKILL);
  EXPECT_EQ(time.pauses().back(), ms(1s));
  EXPECT_EQ(starts(), 10u);
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));

  // Each stop keeps its line, each restart has one.
  EXPECT_TRUE(logged("] mihomo stopped: signal: terminated"));
  EXPECT_TRUE(logged("] mihomo stopped by itself; restarted after 60s"));
  EXPECT_TRUE(kvtest::waitFor([&] {
    auto lines = stripStamps(mgr.RecentLogs(0));
    return countPrefix(lines, "mihomo stopped: signal: killed") == 8u &&
           countPrefix(lines, "mihomo stopped by itself; restarted after ") == 9u;
  })) << ::testing::PrintToString(mgr.RecentLogs(0));
}

// A Stop (the switch off, reset, the agent's shutdown) or a Start while a
// restart waits cancels the restart.
TEST_F(DirectMode, StartOrStopOfTheAgentCancelsAWaitingRestart) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  pid_t pid = corePid(tmp.file("args"));
  signalProcess(pid, SIGKILL);
  ASSERT_TRUE(time.awaitPauses(1));
  ASSERT_TRUE(mgr.Stop());

  // A Start of the agent while a restart waits: only the agent's core runs.
  std::filesystem::remove(tmp.file("args"));
  ASSERT_TRUE(mgr.Start());
  pid = corePid(tmp.file("args"));
  signalProcess(pid, SIGKILL);
  ASSERT_TRUE(time.awaitPauses(2));
  std::filesystem::remove(tmp.file("args"));
  ASSERT_TRUE(mgr.Start());
  pid = corePid(tmp.file("args"));
  time.hold(false);

  // The keeper handles one stop at a time: a third pause means the first
  // two were done with.
  signalProcess(pid, SIGKILL);
  ASSERT_TRUE(time.awaitPauses(3));
  ASSERT_TRUE(kvtest::waitFor([&] { return starts() == 4u; }));
  ASSERT_TRUE(mgr.Stop());
  // The keeper's lines reach the log through the drainer thread.
  const auto restarted = [&] {
    return countPrefix(stripStamps(mgr.RecentLogs(0)), "mihomo stopped by itself; restarted");
  };
  EXPECT_TRUE(kvtest::waitFor([&] { return restarted() >= 1u; }));
  EXPECT_EQ(restarted(), 1u);
  EXPECT_EQ(starts(), 4u);  // three of the agent's, one restart
  EXPECT_TRUE(kvtest::processesWithArgs(mgr.coreArgs()).empty());
}

// A restart that cannot start the core (its program gone from a USB stick,
// say) is tried again after the next pause.
TEST_F(DirectMode, FailedRestartIsTriedAgain) {
  const std::string copy = tmp.file("core-copy");
  std::filesystem::copy_file(KV_FAKE_fake_core, copy);
  auto& mgr = manager("mihomo", copy);
  ASSERT_TRUE(mgr.Start());
  const pid_t pid = corePid(tmp.file("args"));
  std::filesystem::rename(copy, copy + ".away");
  signalProcess(pid, SIGKILL);
  ASSERT_TRUE(time.awaitPauses(1));
  time.releaseOne();
  ASSERT_TRUE(logged("] mihomo restart failed: ядро mihomo не найдено по пути " + copy));
  ASSERT_TRUE(time.awaitPauses(2));
  std::filesystem::remove(tmp.file("args"));
  std::filesystem::rename(copy + ".away", copy);
  time.releaseOne();
  EXPECT_GT(corePid(tmp.file("args")), 0);
  EXPECT_TRUE(logged("] mihomo stopped by itself; restarted after 2s"));
  using namespace std::chrono_literals;
  EXPECT_EQ(time.pauses(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

// What the status tells of the core comes from the supervisor's record of
// its line of starts: started (and whether its controller answered since),
// stopped by itself with the next try due, failed, stopped by the agent.
TEST_F(DirectMode, ConditionFollowsTheLineOfStarts) {
  using Phase = kv::CoreCondition::Phase;
  using namespace std::chrono_literals;
  const std::string copy = tmp.file("core-copy");
  std::filesystem::copy_file(KV_FAKE_fake_core, copy);
  auto& mgr = manager("mihomo", copy);
  EXPECT_EQ(mgr.Condition().phase, Phase::Stopped);

  ASSERT_TRUE(mgr.Start());
  EXPECT_EQ(mgr.Condition().phase, Phase::Starting);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  EXPECT_TRUE(mgr.Condition().answered);

  // Killed from outside: the next try is due after the first pause; a
  // signal's victim leaves no words of its own.
  time.advance(10s);
  signalProcess(corePid(tmp.file("args")), SIGKILL);
  ASSERT_TRUE(time.awaitPauses(1));
  auto c = mgr.Condition();
  EXPECT_EQ(c.phase, Phase::Restarting);
  EXPECT_EQ(c.ending, "signal: killed");
  EXPECT_EQ(c.words, "");
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.retryAt - c.since, 1s);

  // A restart that fails: its error, and the next, longer pause.
  std::filesystem::rename(copy, copy + ".away");
  time.releaseOne();
  ASSERT_TRUE(time.awaitPauses(2));
  c = mgr.Condition();
  EXPECT_EQ(c.phase, Phase::Restarting);
  EXPECT_EQ(c.error, "ядро mihomo не найдено по пути " + copy);
  EXPECT_EQ(c.retryAt - c.since, 2s);

  // Back: started again, its controller not heard from yet.
  std::filesystem::rename(copy + ".away", copy);
  std::filesystem::remove(tmp.file("args"));
  time.releaseOne();
  ASSERT_GT(corePid(tmp.file("args")), 0);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.Condition().phase == Phase::Starting; }));

  ASSERT_TRUE(mgr.Stop());
  EXPECT_EQ(mgr.Condition().phase, Phase::Stopped);

  // A start that fails is a failure, and no restart follows it.
  std::filesystem::rename(copy, copy + ".away");
  EXPECT_FALSE(mgr.Start());
  c = mgr.Condition();
  EXPECT_EQ(c.phase, Phase::Failed);
  EXPECT_EQ(c.error, "ядро mihomo не найдено по пути " + copy);
  EXPECT_EQ(time.pauses().size(), 2u);
}

// A core that ends by itself with a status keeps its last words.
TEST_F(DirectMode, ConditionKeepsTheLastWordsOfACoreThatExits) {
  EnvGuard after("FAKE_CORE_EXIT_AFTER_MS", "50");
  EnvGuard code("FAKE_CORE_EXIT_CODE", "3");
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  ASSERT_TRUE(time.awaitPauses(1));
  const auto c = mgr.Condition();
  EXPECT_EQ(c.phase, kv::CoreCondition::Phase::Restarting);
  EXPECT_EQ(c.ending, "exit status 3");
  EXPECT_EQ(c.words, "fake-core: exiting with 3");
}

// The manager never kills its core when destroyed; the child's threads must
// outlive it without touching freed memory (checked by the sanitizer builds).
TEST_F(DirectMode, ManagerDestroyedWhileCoreRuns) {
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  pid_t pid = corePid(tmp.file("args"));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  m.reset();
  EXPECT_FALSE(processGone(pid));
  signalProcess(pid, SIGKILL);
  // The detached wait thread still reaps it.
  EXPECT_TRUE(kvtest::waitFor([&] { return processGone(pid); }));
}

// Start runs on request threads, which end when their connection does; the
// core's tie to the agent must not follow such a thread.
TEST_F(DirectMode, CoreOutlivesTheRequestThreadThatStartedIt) {
  auto& mgr = manager();
  kv::Status st = kv::fail("not started");
  std::thread([&] { st = mgr.Start(); }).join();
  ASSERT_TRUE(st) << st.error().text;
  pid_t pid = corePid(tmp.file("args"));
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  EXPECT_FALSE(kvtest::processEnded(pid));
  EXPECT_FALSE(hasLine(m->RecentLogs(0), "] mihomo stopped: signal: killed"));
}

// A core left running by an earlier agent is stopped before this agent
// starts its own; look-alikes and a core whose agent still runs are not.
TEST_F(DirectMode, LeftoverCoresOfAnEarlierAgent) {
  auto& mgr = manager();
  const std::vector<std::string> args = mgr.coreArgs();
  // Look-alikes wait before they serve, so they never take the port.
  const std::map<std::string, std::string> idle = {{"FAKE_CORE_START_DELAY_MS", "60000"}};
  std::vector<std::string> extraArg = args;
  extraArg.push_back("-v");
  std::vector<std::string> otherFolder = args;
  otherFolder[2] += "/";

  const pid_t leftover = kvtest::startOrphan(args);
  // A core of an agent from before the core had a home of its own.
  const pid_t earlier = kvtest::startOrphan({args[0], "-d", mgr.WorkDir, "-f", mgr.WorkDir + "/config.yaml"}, idle);
  const pid_t lookAlike1 = kvtest::startOrphan(extraArg, idle);
  const pid_t lookAlike2 = kvtest::startOrphan(otherFolder, idle);
  ASSERT_GT(leftover, 0);
  // The leftover holds the controller port (the manager itself would not
  // talk to a core that is not its own).
  ASSERT_TRUE(kvtest::waitFor([&] { return kvtest::http(port, "GET", "/version").status == 401; }));
  EXPECT_FALSE(mgr.IsRunning());

  // A core whose parent is a live process of this very program (an agent
  // started twice on one folder) belongs to that agent.
  kv::MihomoManager twin("mihomo", KV_FAKE_fake_core, tmp.file("data"), "127.0.0.1:1", "sec");
  kvtest::Child ownedByLiveAgent(args, idle);

  EXPECT_EQ(mgr.StopLeftoverCores(), 2);
  EXPECT_TRUE(kvtest::processEnded(leftover));
  EXPECT_TRUE(kvtest::processEnded(earlier));
  EXPECT_TRUE(logged("] leftover mihomo stopped (pid " + std::to_string(leftover) + ")"));
  EXPECT_TRUE(logged("] leftover mihomo stopped (pid " + std::to_string(earlier) + ")"));
  for (pid_t p : {lookAlike1, lookAlike2, ownedByLiveAgent.pid()}) EXPECT_FALSE(kvtest::processEnded(p)) << p;

  // The port is free again for this agent's own core.
  ASSERT_TRUE(mgr.Start());
  EXPECT_TRUE(kvtest::waitFor([&] { return mgr.IsRunning(); }));
  EXPECT_EQ(kvtest::processesWithArgs(args).size(), 2u);  // its own core and the live agent's

  // Service mode leaves cores to the init.d script.
  const pid_t another = kvtest::startOrphan(args, idle);
  twin.ServiceCmd = "/etc/init.d/core";
  EXPECT_EQ(twin.StopLeftoverCores(), 0);
  EXPECT_FALSE(kvtest::processEnded(another));

  for (pid_t p : {lookAlike1, lookAlike2, another}) signalProcess(p, SIGKILL);
}

TEST_F(DirectMode, ChildThatCannotStart) {
  const std::string notExecutable = tmp.file("not-a-program");
  kvtest::writeText(notExecutable, "plain text\n", 0644);
  auto& mgr = manager("mihomo", notExecutable);
  auto st = mgr.Start();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find(notExecutable), std::string::npos) << st.error().text;
  EXPECT_NE(st.error().text.find("permission denied"), std::string::npos) << st.error().text;
  // The firewall was opened before the attempt and stays open.
  EXPECT_EQ(fw.nftRules().size(), 3u);
  EXPECT_EQ(fw.rules().size(), 3u);
  EXPECT_EQ(fw.rules6().size(), 3u);
}

class ServiceMode : public ::testing::Test {
 protected:
  // The script logs its argument and fails with `code` after printing "boom".
  void script(int code) {
    kvtest::writeScript(
        tmp.path(), "core.init",
        "echo \"$@\" >> " + tmp.file("script.log") + "\necho boom\necho err >&2\nexit " + std::to_string(code) + "\n");
  }
  kv::MihomoManager& manager() {
    m = std::make_unique<kv::MihomoManager>("mihomo", tmp.file("missing-core"), tmp.path(), "127.0.0.1:1", "");
    m->ServiceCmd = tmp.file("core.init");
    return *m;
  }
  FakeFirewall fw;
  kvtest::TempDir tmp;
  std::unique_ptr<kv::MihomoManager> m;
};

TEST_F(ServiceMode, ScriptRunsRestartAndStop) {
  script(0);
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  ASSERT_TRUE(mgr.Start());
  ASSERT_TRUE(mgr.Stop());
  EXPECT_EQ(readLines(tmp.file("script.log")), (std::vector<std::string>{"restart", "restart", "stop"}));
  EXPECT_TRUE(fw.calls().empty());
  EXPECT_TRUE(mgr.RecentLogs(0).empty());
}

// The init script's core is out of sight, except that after the script
// stopped it none of the agent's runs: whoever listens on the port then gets
// nothing until the next start.
TEST_F(ServiceMode, NothingIsSentAfterTheScriptStoppedTheCore) {
  script(0);
  kvtest::RawHttpServer listener(
      [](const std::string&) { return kvtest::RawHttpServer::Answer{kvtest::RawHttpServer::head(200, 2) + "{}"}; });
  kv::MihomoManager mgr("mihomo", tmp.file("missing-core"), tmp.path(), listener.hostPort(), "sec");
  mgr.ServiceCmd = tmp.file("core.init");
  ASSERT_TRUE(mgr.Start());
  EXPECT_TRUE(mgr.IsRunning());
  const size_t asked = listener.requests().size();
  EXPECT_GT(asked, 0u);
  ASSERT_TRUE(mgr.Stop());
  EXPECT_FALSE(mgr.IsRunning());
  EXPECT_FALSE(mgr.LookAtCore().running);
  EXPECT_EQ(kv::errString(mgr.SetMode({"global"})), "mihomo is stopped");
  EXPECT_EQ(listener.requests().size(), asked);
  ASSERT_TRUE(mgr.Start());
  EXPECT_TRUE(mgr.IsRunning());
  EXPECT_GT(listener.requests().size(), asked);
}

TEST_F(ServiceMode, FailuresCarryRunErrorAndOutput) {
  script(3);
  auto& mgr = manager();
  auto st = mgr.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "service restart failed: exit status 3 (boom\nerr\n)");
  st = mgr.Stop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "service stop failed: exit status 3 (boom\nerr\n)");
  EXPECT_TRUE(fw.calls().empty());

  std::filesystem::remove(tmp.file("core.init"));
  st = mgr.Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("service restart failed: ")) << st.error().text;
  EXPECT_TRUE(st.error().text.ends_with(" ()")) << st.error().text;
}

// The core of service mode belongs to its init script: the agent's end
// leaves it running, and nothing is started afterwards.
TEST_F(ServiceMode, ShutdownLeavesTheCoreToItsScript) {
  script(0);
  auto& mgr = manager();
  ASSERT_TRUE(mgr.Start());
  ASSERT_TRUE(mgr.Shutdown());
  auto st = mgr.Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "the agent is stopping");
  EXPECT_EQ(readLines(tmp.file("script.log")), (std::vector<std::string>{"restart"}));
  EXPECT_TRUE(fw.calls().empty());
}

class ProfileWrite : public ::testing::Test {
 protected:
  kvtest::TempDir tmp;
  kv::MihomoManager m{"mihomo", "/bin/core", tmp.file("a/b/data"), "127.0.0.1:1", ""};
  std::string bak() const { return m.ConfigPath + ".bak"; }
};

TEST_F(ProfileWrite, BackupRules) {
  // No old profile: no backup; directories are created.
  ASSERT_TRUE(m.WriteConfigAtomic("one"));
  EXPECT_EQ(kvtest::readText(m.ConfigPath), "one");
  EXPECT_EQ(kvtest::fileMode(m.ConfigPath), 0600u);
  EXPECT_EQ(kvtest::fileMode(tmp.file("a/b/data")), 0755u);
  EXPECT_FALSE(kvtest::exists(bak()));
  EXPECT_FALSE(kvtest::exists(m.ConfigPath + ".tmp"));

  // Non-empty old profile: the backup holds it.
  ASSERT_TRUE(m.WriteConfigAtomic("two"));
  EXPECT_EQ(kvtest::readText(bak()), "one");
  EXPECT_EQ(kvtest::fileMode(bak()), 0600u);

  // Empty old profile: the older backup stays as it was.
  kvtest::writeText(m.ConfigPath, "");
  ASSERT_TRUE(m.WriteConfigAtomic("three"));
  EXPECT_EQ(kvtest::readText(bak()), "one");
  EXPECT_EQ(kvtest::readText(m.ConfigPath), "three");
}

TEST_F(ProfileWrite, FailureKeepsOldProfile) {
  kvtest::TempDir other;
  kvtest::writeText(other.file("file"), "x");
  kv::MihomoManager bad("mihomo", "/bin/core", other.file("file/data"), "127.0.0.1:1", "");
  EXPECT_FALSE(bad.WriteConfigAtomic("p"));

  ASSERT_TRUE(m.WriteConfigAtomic("old"));
  std::filesystem::create_directory(m.ConfigPath + ".tmp");  // the temporary file cannot be written
  EXPECT_FALSE(m.WriteConfigAtomic("new"));
  EXPECT_EQ(kvtest::readText(m.ConfigPath), "old");
}

TEST_F(ProfileWrite, OverlappingWritesLeaveWholeVersions) {
  std::vector<std::string> versions;
  for (char c = 'a'; c < 'a' + 6; ++c) versions.emplace_back(256 * 1024, c);
  ASSERT_TRUE(m.WriteConfigAtomic(versions[0]));
  auto whole = [&](const std::string& text) {
    return std::find(versions.begin(), versions.end(), text) != versions.end();
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) EXPECT_TRUE(m.WriteConfigAtomic(versions[static_cast<size_t>((t + i) % 6)]));
    });
  }
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(whole(kvtest::readText(m.ConfigPath)));
  for (auto& w : writers) w.join();
  EXPECT_TRUE(whole(kvtest::readText(m.ConfigPath)));
  EXPECT_TRUE(whole(kvtest::readText(bak())));
}

}  // namespace
