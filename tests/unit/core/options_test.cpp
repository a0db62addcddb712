#include "core/options.h"

#include <gtest/gtest.h>

namespace {

using kv::Options;
using kv::ParsedOptions;
using Outcome = ParsedOptions::Outcome;

Options defaults() {
  Options d;
  d.data = "/etc/kelvanor-router";
  d.mihomo = "/usr/bin/mihomo";
  return d;
}

TEST(Options, ParsesEverySyntax) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string Options::*field;
    std::string want;
  };
  const Case cases[] = {
      {"single dash, separate value", {"-listen", "127.0.0.1:9999"}, &Options::listen, "127.0.0.1:9999"},
      {"single dash, equals", {"-listen=:80"}, &Options::listen, ":80"},
      {"double dash, separate value", {"--data", "/tmp/d"}, &Options::data, "/tmp/d"},
      {"double dash, equals", {"--core=singbox"}, &Options::core, "singbox"},
      {"dashed name", {"-mihomo-api", "http://10.0.0.1:9090"}, &Options::mihomoAPI, "http://10.0.0.1:9090"},
      {"value that looks like an option", {"-service-cmd", "-x"}, &Options::serviceCmd, "-x"},
      {"empty value after equals", {"-service-cmd="}, &Options::serviceCmd, ""},
      {"later option wins", {"-core", "a", "-core", "b"}, &Options::core, "b"},
      {"stops at first non-option", {"extra", "-core", "singbox"}, &Options::core, "mihomo"},
      {"stops after --", {"--", "-core", "singbox"}, &Options::core, "mihomo"},
      {"default kept", {}, &Options::mihomo, "/usr/bin/mihomo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = kv::parseOptions(c.args, defaults());
    ASSERT_EQ(p.outcome, Outcome::Run) << p.problem;
    EXPECT_EQ(p.options.*(c.field), c.want);
  }
}

TEST(Options, HelpAndBadCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Outcome want;
    std::string problem;
  };
  const Case cases[] = {
      {"-h", {"-h"}, Outcome::Help, ""},
      {"-help", {"-help"}, Outcome::Help, ""},
      {"--help", {"--help"}, Outcome::Help, ""},
      {"help after a good option", {"-core", "x", "-h"}, Outcome::Help, ""},
      {"-version", {"-version"}, Outcome::Version, ""},
      {"--version after a good option", {"-listen", ":1", "--version"}, Outcome::Version, ""},
      {"-version with a value is no option", {"-version=1"}, Outcome::Bad, "flag provided but not defined: -version"},
      {"unknown option", {"-port", "1"}, Outcome::Bad, "flag provided but not defined: -port"},
      {"missing value", {"-listen"}, Outcome::Bad, "flag needs an argument: -listen"},
      {"three dashes", {"---listen", "x"}, Outcome::Bad, "bad flag syntax: ---listen"},
      {"empty name with equals", {"-=x"}, Outcome::Bad, "bad flag syntax: -=x"},
      {"a relative core path",
       {"-mihomo", "mihomo"},
       Outcome::Bad,
       "-mihomo needs an absolute path (\"mihomo\" is relative): the core is never looked for in the working "
       "directory"},
      {"a dotted core path",
       {"-core", "singbox", "-mihomo=./sing-box"},
       Outcome::Bad,
       "-mihomo needs an absolute path (\"./sing-box\" is relative): the core is never looked for in the working "
       "directory"},
      {"an empty core path",
       {"-mihomo", ""},
       Outcome::Bad,
       "-mihomo needs an absolute path (\"\" is relative): the core is never looked for in the working directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = kv::parseOptions(c.args, defaults());
    EXPECT_EQ(p.outcome, c.want);
    EXPECT_EQ(p.problem, c.problem);
  }
}

TEST(Options, UsageListsAllSixWithDefaults) {
  std::string u = kv::usageText("kelvanor-router", defaults());
  for (const char* s :
       {"-listen string", "HTTP listen address (default \":8888\")", "-data string",
        "Data and config directory (default \"/etc/kelvanor-router\")", "-core string",
        "Proxy core: mihomo or singbox (default \"mihomo\")", "-mihomo string", "Path to mihomo or sing-box binary",
        "-mihomo-api string", "Clash REST API address (default \"127.0.0.1:9090\")", "-service-cmd string",
        "Optional init.d script for managing core"}) {
    EXPECT_NE(u.find(s), std::string::npos) << s;
  }
  // An empty default is not shown.
  EXPECT_EQ(u.find("managing core (default"), std::string::npos);
}

// -allow-host keeps every value, in order, in every syntax; the other options
// keep their last one.
TEST(Options, AllowHostRepeats) {
  auto p = kv::parseOptions(
      {"-allow-host", "a.example", "--allow-host=b.example", "-core", "x", "-allow-host=", "-allow-host", "a.example"},
      defaults());
  ASSERT_EQ(p.outcome, Outcome::Run) << p.problem;
  EXPECT_EQ(p.options.allowHost, (std::vector<std::string>{"a.example", "b.example", "", "a.example"}));
  EXPECT_EQ(p.options.core, "x");
  EXPECT_TRUE(kv::parseOptions({}, defaults()).options.allowHost.empty());

  auto missing = kv::parseOptions({"-allow-host"}, defaults());
  EXPECT_EQ(missing.outcome, Outcome::Bad);
  EXPECT_EQ(missing.problem, "flag needs an argument: -allow-host");

  const std::string u = kv::usageText("kelvanor-router", defaults());
  EXPECT_NE(u.find("  -allow-host value\n    \tAnother name of the router that the API answers under (repeatable)\n"),
            std::string::npos)
      << u;
  // Sorted by name: it comes first.
  EXPECT_LT(u.find("-allow-host"), u.find("-core"));
}

}  // namespace
