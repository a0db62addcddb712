// The command-line options, in the single-dash long-name syntax of the
// agent's init scripts: "-name value", "-name=value" (two dashes also work).
// An option given twice keeps its last value, but a repeatable one
// (-allow-host) keeps every value, in order.
#pragma once

#include <string>
#include <vector>

namespace kv {

struct Options {
  std::string listen = ":8888";
  std::string data;  // defaultDataDir()
  std::string core = "mihomo";
  std::string mihomo;  // defaultMihomoBin()
  std::string mihomoAPI = "127.0.0.1:9090";
  std::string serviceCmd;
  std::vector<std::string> allowHost;  // -allow-host, once per name
  // "-self-test": check this program against a copy of the state and a
  // port of its own, then exit (the self-update runs a new build so).
  bool selfTest = false;
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Version, Bad };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string problem;             // why the command line was refused (Bad)
  std::vector<std::string> given;  // names of the options the command line set, in order
};

// Parses args (without the program name) over the given defaults. Parsing
// stops at the first argument that is not an option, or after "--".
ParsedOptions parseOptions(const std::vector<std::string>& args, const Options& defaults);

// The usage summary of the options with their defaults.
std::string usageText(const std::string& program, const Options& defaults);

}  // namespace kv
