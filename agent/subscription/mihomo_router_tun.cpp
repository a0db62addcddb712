#include "subscription/mihomo_router_tun.h"

#include <array>
#include <vector>

#include "subscription/yaml_events.h"
#include "subscription/yaml_top_level.h"

namespace kv {

const std::string_view kRouterDNSBlock =
    "dns:\n"
    "  enable: true\n"
    "  ipv6: false\n"
    "  enhanced-mode: redir-host\n"
    "  nameserver:\n"
    "    - 1.1.1.1\n"
    "    - 8.8.8.8\n"
    "    - 77.88.8.8\n";

namespace {

// The keys the router's TUN must have as the agent writes them.
constexpr std::array<std::string_view, 4> kForcedKeys = {"enable", "device", "auto-route", "dns-hijack"};
// Keys of the agent's block the profile may set otherwise.
struct Default {
  std::string_view key, value;
};
constexpr std::array<Default, 3> kDefaults = {
    {{"stack", "mixed"}, {"auto-detect-interface", "true"}, {"strict-route", "false"}}};

class Writer {
 public:
  Writer(YAMLEvents& ev, std::vector<size_t>& chosen) : ev_(ev), chosen_(chosen) {}
  void scalar(std::string_view v) {
    yaml_event_t e;
    yaml_scalar_event_initialize(&e, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(v.data())),
                                 static_cast<int>(v.size()), 1, 1, YAML_ANY_SCALAR_STYLE);
    push(e);
  }
  void sequenceStart() {
    yaml_event_t e;
    yaml_sequence_start_event_initialize(&e, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    push(e);
  }
  void sequenceEnd() {
    yaml_event_t e;
    yaml_sequence_end_event_initialize(&e);
    push(e);
  }

 private:
  void push(const yaml_event_t& e) {
    ev_.list.push_back(e);
    chosen_.push_back(ev_.list.size() - 1);
  }
  YAMLEvents& ev_;
  std::vector<size_t>& chosen_;
};

// The value node of a one-entry document: stream, document and mapping
// start, the key, then the value. npos when the entry is not that.
size_t valueOf(const std::vector<yaml_event_t>& ev) {
  if (ev.size() < 8 || ev[2].type != YAML_MAPPING_START_EVENT) return std::string::npos;
  const size_t value = pastYAMLNode(ev, 3);
  return value < ev.size() ? value : std::string::npos;
}

bool readsAsTrue(std::string_view v) {
  for (std::string_view t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    if (v == t) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> routerTunEntry(std::string_view entry) {
  YAMLEvents parsed;
  if (!readYAMLEvents(entry, parsed)) return std::nullopt;
  std::vector<yaml_event_t>& ev = parsed.list;
  const size_t value = valueOf(ev);
  if (value == std::string::npos || ev[value].type != YAML_MAPPING_START_EVENT) return std::nullopt;
  const size_t valueEnd = pastYAMLNode(ev, value);  // past the mapping's end
  if (valueEnd >= ev.size()) return std::nullopt;

  std::vector<size_t> kept;
  std::array<bool, kDefaults.size()> present{};
  for (size_t key = value + 1; key + 1 < valueEnd;) {
    const size_t val = pastYAMLNode(ev, key);
    const size_t next = pastYAMLNode(ev, val);
    bool keep = isYAMLPlainText(ev[key]);  // a key the agent cannot read could be one of its own
    if (keep) {
      const std::string_view name = yamlScalarText(ev[key]);
      for (std::string_view forced : kForcedKeys) keep = keep && name != forced;
      for (size_t d = 0; d < kDefaults.size(); ++d) present[d] = present[d] || name == kDefaults[d].key;
    }
    if (keep) {
      for (size_t i = key; i < next; ++i) kept.push_back(i);
    }
    key = next;
  }

  // The events that close the entry: the value's mapping, the root
  // mapping, the document and the stream, before any event is added.
  const size_t documentEnd = ev.size() - 2;
  if (valueEnd + 2 != ev.size() - 1) return std::nullopt;
  ev[2].data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
  ev[value].data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
  ev[1].data.document_start.implicit = 1;
  ev[documentEnd].data.document_end.implicit = 1;

  std::vector<size_t> chosen;
  for (size_t i = 0; i <= value; ++i) chosen.push_back(i);
  Writer w(parsed, chosen);
  w.scalar("enable");
  w.scalar("true");
  w.scalar("device");
  w.scalar("kv-tun");
  w.scalar("auto-route");
  w.scalar("true");
  for (size_t d = 0; d < kDefaults.size(); ++d) {
    if (present[d]) continue;
    w.scalar(kDefaults[d].key);
    w.scalar(kDefaults[d].value);
  }
  w.scalar("dns-hijack");
  w.sequenceStart();
  w.scalar("any:53");
  w.scalar("tcp://any:53");
  w.sequenceEnd();
  chosen.insert(chosen.end(), kept.begin(), kept.end());
  for (size_t i = valueEnd - 1; i <= documentEnd + 1; ++i) chosen.push_back(i);
  return emitYAMLEvents(ev, chosen);
}

bool dnsEnabled(std::string_view entry) {
  YAMLEvents parsed;
  if (!readYAMLEvents(entry, parsed)) return true;
  const std::vector<yaml_event_t>& ev = parsed.list;
  const size_t value = valueOf(ev);
  if (value == std::string::npos) return true;
  if (ev[value].type != YAML_MAPPING_START_EVENT) return ev[value].type == YAML_ALIAS_EVENT;
  const size_t valueEnd = pastYAMLNode(ev, value);
  bool enabled = false;
  for (size_t key = value + 1; key + 1 < valueEnd && key < ev.size();) {
    const size_t val = pastYAMLNode(ev, key);
    if (val >= ev.size()) return true;
    if (isYAMLPlainText(ev[key]) && yamlScalarText(ev[key]) == "enable") {
      // A later key replaces an earlier one as the core would see it, were
      // it not refused as a duplicate.
      enabled = isYAMLPlainText(ev[val]) && readsAsTrue(yamlScalarText(ev[val]));
    } else if (isYAMLPlainText(ev[key]) && yamlScalarText(ev[key]) == "<<") {
      return true;  // merged from an anchor: the core may see it on
    }
    key = pastYAMLNode(ev, val);
  }
  return enabled;
}

}  // namespace kv
