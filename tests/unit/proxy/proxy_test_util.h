// Helpers of the proxy tests: recording firewall fakes on PATH, environment
// guards and core profiles that point the fake core at a loopback port.
#pragma once

#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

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
