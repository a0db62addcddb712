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

// Recording "nft" and "iptables" put first on PATH for the guard's life, so
// the supervisor never reaches the machine's real firewall. Each call is
// logged as "prog|arg|arg|..." into calls(). The iptables fake keeps its
// rules in a file: -C succeeds when the rule is there, -I adds, -D removes.
class FakeFirewall {
 public:
  FakeFirewall() {
    const std::string d = dir_.path();
    const std::string record =
        "line=\"$(basename \"$0\")\"; for a in \"$@\"; do line=\"$line|$a\"; done; echo \"$line\" >> " + d + "/calls\n";
    kvtest::writeScript(d, "nft", record);
    kvtest::writeScript(d, "iptables",
                        record + "op=$1; shift; rule=\"$*\"; touch " + d +
                            "/rules\n"
                            "case $op in\n"
                            "  -C) grep -qxF -- \"$rule\" " +
                            d +
                            "/rules; exit $? ;;\n"
                            "  -I) echo \"$rule\" >> " +
                            d +
                            "/rules ;;\n"
                            "  -D) grep -vxF -- \"$rule\" " +
                            d + "/rules > " + d +
                            "/rules.new;"
                            " mv " +
                            d + "/rules.new " + d +
                            "/rules ;;\n"
                            "esac\n");
    path_.emplace(d);
  }
  std::vector<std::string> calls() const { return readLines(dir_.file("calls")); }
  std::vector<std::string> rules() const { return readLines(dir_.file("rules")); }
  const std::string& dir() const { return dir_.path(); }

 private:
  kvtest::TempDir dir_;
  std::optional<kvtest::PathPrepend> path_;
};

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
