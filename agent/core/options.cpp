#include "core/options.h"

#include <algorithm>
#include <array>

namespace kv {
namespace {

struct OptionSpec {
  const char* name;
  const char* help;
  std::string Options::*field;
  // A repeatable option collects every value here instead (field is null).
  std::vector<std::string> Options::*list = nullptr;
};

// Declaration order; the usage lists them sorted by name.
const std::array<OptionSpec, 7> kSpecs = {{
    {"listen", "HTTP listen address", &Options::listen},
    {"data", "Data and config directory", &Options::data},
    {"core", "Proxy core: mihomo or singbox", &Options::core},
    {"mihomo", "Path to mihomo or sing-box binary", &Options::mihomo},
    {"mihomo-api", "Clash REST API address", &Options::mihomoAPI},
    {"service-cmd", "Optional init.d script for managing core", &Options::serviceCmd},
    {"allow-host", "Another name of the router that the API answers under (repeatable)", nullptr, &Options::allowHost},
}};

// The one option without a value.
constexpr const char* kSelfTestFlag = "self-test";
constexpr const char* kSelfTestHelp = "Check this program on a copy of the state and a loopback port, then exit";

const OptionSpec* findSpec(const std::string& name) {
  for (const auto& s : kSpecs) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args, const Options& defaults) {
  ParsedOptions out;
  out.options = defaults;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends parsing
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.outcome = ParsedOptions::Outcome::Bad;
      out.problem = "bad flag syntax: " + arg;
      return out;
    }
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == kSelfTestFlag && !hasValue) {
      out.options.selfTest = true;
      continue;
    }
    if (name == "h" || name == "help") {
      if (!findSpec(name)) {
        out.outcome = ParsedOptions::Outcome::Help;
        return out;
      }
    }
    if (name == "version" && !hasValue) {
      out.outcome = ParsedOptions::Outcome::Version;
      return out;
    }
    const OptionSpec* spec = findSpec(name);
    if (spec == nullptr) {
      out.outcome = ParsedOptions::Outcome::Bad;
      out.problem = "flag provided but not defined: -" + name;
      return out;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        out.outcome = ParsedOptions::Outcome::Bad;
        out.problem = "flag needs an argument: -" + name;
        return out;
      }
      value = args[++i];
    }
    out.given.emplace_back(spec->name);
    if (spec->list != nullptr) {
      (out.options.*(spec->list)).push_back(value);
    } else {
      out.options.*(spec->field) = value;
    }
  }
  // The core is never looked for in the working directory: an init script's
  // working directory is anyone's guess, and a relative name would run
  // whatever program sits there.
  if (!out.options.mihomo.starts_with('/')) {
    out.outcome = ParsedOptions::Outcome::Bad;
    out.problem = "-mihomo needs an absolute path (\"" + out.options.mihomo +
                  "\" is relative): the core is never looked for in the working directory";
  }
  return out;
}

std::string usageText(const std::string& program, const Options& defaults) {
  std::array<const OptionSpec*, kSpecs.size()> sorted{};
  for (size_t i = 0; i < kSpecs.size(); ++i) sorted[i] = &kSpecs[i];
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of " + program + ":\n";
  bool flagListed = false;
  for (const OptionSpec* s : sorted) {
    if (!flagListed && std::string_view(kSelfTestFlag) < s->name) {
      out += "  -" + std::string(kSelfTestFlag) + "\n    \t" + kSelfTestHelp + "\n";
      flagListed = true;
    }
    if (s->list != nullptr) {
      out += "  -" + std::string(s->name) + " value\n    \t" + s->help + "\n";
      continue;
    }
    out += "  -" + std::string(s->name) + " string\n    \t" + s->help;
    const std::string& def = defaults.*(s->field);
    if (!def.empty()) out += " (default \"" + def + "\")";
    out += "\n";
  }
  if (!flagListed) out += "  -" + std::string(kSelfTestFlag) + "\n    \t" + kSelfTestHelp + "\n";
  return out;
}

}  // namespace kv
