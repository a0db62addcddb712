#include "subscription/mihomo_listeners.h"

#include <yaml.h>

#include <cstring>
#include <vector>

#include "core/go_fold.h"
#include "subscription/yaml_events.h"
#include "subscription/yaml_top_level.h"

namespace kv {

namespace {

bool isPlainText(const yaml_event_t& e) { return e.type == YAML_SCALAR_EVENT && isYAMLStringTag(e.data.scalar.tag); }

std::string_view scalarText(const yaml_event_t& e) {
  return {reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length};
}

// The listener whose events are [from, to): a tunnel, or what could be one.
bool mayBeTunnel(const std::vector<yaml_event_t>& events, size_t from, size_t to) {
  const yaml_event_t& head = events[from];
  if (head.type == YAML_ALIAS_EVENT) return true;
  if (head.type != YAML_MAPPING_START_EVENT) return false;  // no listener the core takes
  size_t i = from + 1;
  while (i + 1 < to) {
    const yaml_event_t& key = events[i];
    const size_t value = pastNode(events, i);
    if (value >= to) return true;
    if (!isPlainText(key)) return true;
    const std::string_view name = scalarText(key);
    if (name == "<<") return true;
    if (name == "type") {
      const yaml_event_t& type = events[value];
      if (!isPlainText(type) || foldsTo(scalarText(type), "tunnel")) return true;
    }
    i = pastNode(events, value);
  }
  return false;
}

}  // namespace

std::optional<std::string> withoutTunnelListeners(std::string_view entry) {
  Events parsed;
  if (!readEvents(entry, parsed)) return std::string();
  std::vector<yaml_event_t>& ev = parsed.list;
  // stream start, document start, mapping start, key, value..., mapping
  // end, document end, stream end.
  if (ev.size() < 8 || ev[2].type != YAML_MAPPING_START_EVENT) return std::string();
  const size_t value = pastNode(ev, 3);
  if (value >= ev.size()) return std::string();
  if (ev[value].type == YAML_ALIAS_EVENT) return std::string();
  if (ev[value].type != YAML_SEQUENCE_START_EVENT) return std::nullopt;
  const size_t valueEnd = pastNode(ev, value);  // past the sequence's end

  std::vector<size_t> chosen;
  for (size_t i = 0; i < value + 1; ++i) chosen.push_back(i);
  bool dropped = false;
  for (size_t item = value + 1; item + 1 < valueEnd;) {
    const size_t next = pastNode(ev, item);
    if (mayBeTunnel(ev, item, next)) {
      dropped = true;
    } else {
      for (size_t i = item; i < next; ++i) chosen.push_back(i);
    }
    item = next;
  }
  if (!dropped) return std::nullopt;
  for (size_t i = valueEnd - 1; i < ev.size(); ++i) chosen.push_back(i);
  // The root mapping is a block mapping of this one key.
  ev[2].data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
  ev[1].data.document_start.implicit = 1;
  ev[ev.size() - 2].data.document_end.implicit = 1;
  auto out = emit(ev, chosen);
  return out ? std::move(*out) : std::string();
}

}  // namespace kv
