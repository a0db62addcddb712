// The TUN firewall with the real nft, iptables and ip6tables, inside a user
// and network namespace of its own (`unshare --user --map-root-user --net`)
// so the machine's firewall is never touched. Each test runs a shell script
// in the namespace that re-runs this program for the agent's part, with
// KV_PROXY_NETNS_MODE set: in that mode it does one step and exits before
// any test runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/fs_root.h"
#include "core/process.h"
#include "proxy/mihomo_manager.h"
#include "proxy_test_util.h"
#include "support/test_support.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Prints the rules of both iptables programs, each under a heading.
void printIptables(const char* step) {
  for (const char* program : {"iptables", "ip6tables"}) {
    std::printf("== %s %s\n%s", step, program, kv::proc::runStdout({program, "-S"}).output.c_str());
  }
  std::fflush(stdout);
}

// A core's start, restart and stop through the supervisor, as the agent
// runs them, over the fake core.
void coreLifecycle() {
  const std::string data = env("KV_PROXY_NETNS_DATA");
  kv::MihomoManager mgr("mihomo", KV_FAKE_fake_core, data, "127.0.0.1:9090", "sec");
  if (!mgr.WriteConfigAtomic(kvproxytest::mihomoProfile(9090, "sec"))) std::_Exit(3);
  if (!mgr.Start()) std::_Exit(4);
  printIptables("started");
  if (!mgr.Start()) std::_Exit(5);
  printIptables("restarted");
  if (!mgr.Stop()) std::_Exit(6);
  printIptables("stopped");
}

const bool kStepOnly = [] {
  const std::string mode = env("KV_PROXY_NETNS_MODE");
  if (mode.empty()) return false;
  kv::setFsRoot(env("KV_PROXY_NETNS_ROOT"));
  if (mode == "apply") kv::applyTunFirewall();
  if (mode == "clear") kv::clearTunFirewall();
  if (mode == "lifecycle") coreLifecycle();
  std::_Exit(0);
}();

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The text between "== name" and the next "== " heading.
std::string section(const std::string& text, const std::string& name) {
  const std::string head = "== " + name + "\n";
  const auto start = text.find(head);
  if (start == std::string::npos) return "";
  const auto body = start + head.size();
  return text.substr(body, text.find("== ", body) - body);
}

// One chain of an `nft list table` output, from its line to its closing brace.
std::string chain(const std::string& table, const std::string& name) {
  const auto start = table.find("chain " + name + " {");
  if (start == std::string::npos) return "";
  return table.substr(start, table.find("\t}", start) - start);
}

// Runs script in a user and network namespace of its own, with this program
// as $0; fails where such namespaces are not available (the test command needs them).
class InOwnNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kStepOnly);
    auto probe = kvtest::run({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "/bin/true"});
    if (probe.first != 0) FAIL() << "network namespaces are not available here: " << probe.second;
  }
  std::string run(const std::string& script) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    auto out = kvtest::run({"/usr/bin/unshare", "--user", "--map-root-user", "--net", "/bin/sh", "-c",
                            "set -e\nexport PATH=/usr/sbin:/sbin:/usr/bin:/bin\n" + script, self});
    EXPECT_EQ(out.first, 0) << out.second;
    return out.second;
  }
  kvtest::TempDir tmp;
};

// fw4's table as fw4 writes it (its chains input and forward with their
// policies and closing rules), with the include lines fw4 generates for the
// files of /usr/share/nftables.d/chain-pre/ under root. Loading it again is
// what a reload does.
std::string fw4Ruleset(const std::string& root, bool withIncludes) {
  const auto include = [&](const char* chain) {
    return withIncludes
               ? "\t\tinclude \"" + root + "/usr/share/nftables.d/chain-pre/" + chain + "/30-kelvanor-router.nft\"\n"
               : std::string();
  };
  return "table inet fw4\n"
         "flush table inet fw4\n"
         "\n"
         "table inet fw4 {\n"
         "\tchain input {\n"
         "\t\ttype filter hook input priority filter; policy drop;\n"
         "\n"
         "\t\tiif \"lo\" accept comment \"!fw4: Accept traffic from loopback\"\n"
         "\n" +
         include("input") +
         "\t\tct state vmap { established : accept, related : accept } comment \"!fw4: Handle inbound flows\"\n"
         "\t\tiifname \"br-lan\" jump input_lan comment \"!fw4: Handle lan IPv4/IPv6 input traffic\"\n"
         "\t\tjump handle_reject\n"
         "\t}\n"
         "\n"
         "\tchain forward {\n"
         "\t\ttype filter hook forward priority filter; policy drop;\n"
         "\n" +
         include("forward") +
         "\t\tct state vmap { established : accept, related : accept } comment \"!fw4: Handle forwarded flows\"\n"
         "\t\tiifname \"br-lan\" jump forward_lan comment \"!fw4: Handle lan IPv4/IPv6 forward traffic\"\n"
         "\t\tjump handle_reject\n"
         "\t}\n"
         "\n"
         "\tchain handle_reject {\n"
         "\t\tmeta l4proto tcp reject with tcp reset comment \"!fw4: Reject TCP traffic\"\n"
         "\t\treject with icmpx type port-unreachable comment \"!fw4: Reject any other traffic\"\n"
         "\t}\n"
         "\n"
         "\tchain input_lan {\n"
         "\t\taccept\n"
         "\t}\n"
         "\n"
         "\tchain forward_lan {\n"
         "\t\taccept\n"
         "\t}\n"
         "}\n";
}

// Script lines: the agent's step, and fw4's table listed under a heading.
std::string agentStep(const std::string& mode) { return "KV_PROXY_NETNS_MODE=" + mode + " \"$0\"\n"; }
std::string listedAs(const std::string& heading) { return "echo '== " + heading + "'; nft list table inet fw4\n"; }

const std::string kPackageRule = "accept comment \"kelvanor-router: kv-tun\"";
const std::string kAgentRule = "accept comment \"kelvanor-router agent: kv-tun\"";

// The package's files in fw4's include folders: fw4's own build of its
// table and every reload after it hold each accept once, ahead of the
// chain's reject; the agent adds nothing to fw4 and removes none of them.
TEST_F(InOwnNetwork, Fw4ReloadKeepsThePackagesAccepts) {
  const std::string root = tmp.file("root");
  const std::string files = std::string(KV_SOURCE_DIR) + "/packaging/openwrt/kelvanor-router/files/";
  for (const char* chain : {"input", "forward"}) {
    kvtest::writeText(root + "/usr/share/nftables.d/chain-pre/" + chain + "/30-kelvanor-router.nft",
                      kvtest::readText(files + "fw4-" + chain + ".nft"));
  }
  kvtest::writeText(tmp.file("fw4.nft"), fw4Ruleset(root, true));
  const std::string fw4Loads = "nft -f " + tmp.file("fw4.nft") + "\n";
  const std::string out =
      run("export KV_PROXY_NETNS_ROOT=" + root + "\n" + fw4Loads + agentStep("apply") + listedAs("built") + fw4Loads +
          listedAs("reloaded") + fw4Loads + agentStep("apply") + agentStep("clear") + listedAs("core stopped"));

  for (const char* step : {"built", "reloaded", "core stopped"}) {
    SCOPED_TRACE(step);
    const std::string table = section(out, step);
    const std::string input = chain(table, "input");
    const std::string forward = chain(table, "forward");
    EXPECT_EQ(occurrences(input, "iifname \"kv-tun\" " + kPackageRule), 1u) << table;
    EXPECT_EQ(occurrences(input, "\"kv-tun\""), 1u) << table;
    EXPECT_EQ(occurrences(forward, "iifname \"kv-tun\" " + kPackageRule), 1u) << table;
    EXPECT_EQ(occurrences(forward, "oifname \"kv-tun\" " + kPackageRule), 1u) << table;
    EXPECT_EQ(occurrences(forward, "\"kv-tun\""), 2u) << table;
    EXPECT_LT(input.find("kv-tun"), input.find("jump handle_reject")) << table;
    EXPECT_LT(forward.find("kv-tun"), forward.find("jump handle_reject")) << table;
    EXPECT_EQ(occurrences(table, kAgentRule), 0u) << table;
  }
}

// A plain copy of the program on fw4 (no package files): it adds each
// accept once however often the core starts, and removes exactly its own
// when the core stops; a reload of fw4 in between drops them, and the stop
// then finds nothing to remove.
TEST_F(InOwnNetwork, WithoutThePackageTheAgentAddsOnceAndRemoves) {
  const std::string root = tmp.file("root");
  std::filesystem::create_directories(root);
  kvtest::writeText(tmp.file("fw4.nft"), fw4Ruleset(root, false));
  const std::string fw4Loads = "nft -f " + tmp.file("fw4.nft") + "\n";
  const std::string out =
      run("export KV_PROXY_NETNS_ROOT=" + root + "\n" + fw4Loads + listedAs("fw4") + agentStep("apply") +
          agentStep("apply") + listedAs("started twice") + agentStep("clear") + listedAs("stopped") +
          agentStep("apply") + fw4Loads + agentStep("clear") + listedAs("reloaded, then stopped"));

  const std::string fw4 = section(out, "fw4");
  ASSERT_NE(fw4.find("chain input"), std::string::npos) << out;
  const std::string started = section(out, "started twice");
  EXPECT_EQ(occurrences(chain(started, "input"), "iifname \"kv-tun\" " + kAgentRule), 1u) << started;
  EXPECT_EQ(occurrences(chain(started, "forward"), "iifname \"kv-tun\" " + kAgentRule), 1u) << started;
  EXPECT_EQ(occurrences(chain(started, "forward"), "oifname \"kv-tun\" " + kAgentRule), 1u) << started;
  EXPECT_EQ(occurrences(started, "\"kv-tun\""), 3u) << started;
  // The agent's rules come first, before anything of fw4 can reject.
  EXPECT_LT(chain(started, "input").find("kv-tun"), chain(started, "input").find("iif \"lo\"")) << started;
  // Stopped: fw4's table exactly as fw4 wrote it.
  EXPECT_EQ(section(out, "stopped"), fw4);
  EXPECT_EQ(section(out, "reloaded, then stopped"), fw4);
}

// iptables firmware: IPv4 and IPv6 each get the three rules once, across a
// restart of the core, and none is left after its stop.
TEST_F(InOwnNetwork, IptablesAcrossStartRestartAndStop) {
  std::filesystem::create_directories(tmp.file("root"));
  const std::string out =
      run("ip link set lo up\n"
          "export KV_PROXY_NETNS_ROOT=" +
          tmp.file("root") + " KV_PROXY_NETNS_DATA=" + tmp.file("data") +
          "\n"
          "KV_PROXY_NETNS_MODE=lifecycle \"$0\"\n");
  for (const char* program : {"iptables", "ip6tables"}) {
    for (const char* step : {"started", "restarted"}) {
      SCOPED_TRACE(std::string(program) + " " + step);
      const std::string rules = section(out, std::string(step) + " " + program);
      EXPECT_EQ(occurrences(rules, "-A FORWARD -i kv-tun -j ACCEPT"), 1u) << out;
      EXPECT_EQ(occurrences(rules, "-A FORWARD -o kv-tun -j ACCEPT"), 1u) << out;
      EXPECT_EQ(occurrences(rules, "-A INPUT -i kv-tun -j ACCEPT"), 1u) << out;
      EXPECT_EQ(occurrences(rules, "kv-tun"), 3u) << out;
    }
    const std::string stopped = section(out, std::string("stopped ") + program);
    EXPECT_NE(stopped.find("-P INPUT ACCEPT"), std::string::npos) << out;
    EXPECT_EQ(occurrences(stopped, "kv-tun"), 0u) << out;
  }
}

}  // namespace
