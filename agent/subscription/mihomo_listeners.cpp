#include "subscription/mihomo_listeners.h"

#include <yaml.h>

#include <cstring>
#include <vector>

#include "core/go_fold.h"
#include "subscription/yaml_top_level.h"

namespace kv {

namespace {

// The parser's events of the entry, freed with it unless handed to the
// emitter (which takes each one it is given).
class Events {
 public:
  Events() = default;
  ~Events() {
    for (yaml_event_t& e : list) yaml_event_delete(&e);
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  std::vector<yaml_event_t> list;
};

// A few dozen listeners take some hundreds of events. Far more (a profile
// of megabytes of "[a, a, ...]" would hold millions, each event some
// hundred bytes) is not read: the entry goes.
constexpr size_t kMaxEvents = 16384;

bool readEvents(std::string_view text, Events& out) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  static const unsigned char kEmpty[1] = {0};
  const auto* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
  yaml_parser_set_input_string(&parser, input, text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) {
      ok = false;
      break;
    }
    const bool end = e.type == YAML_STREAM_END_EVENT;
    out.list.push_back(e);
    if (end) break;
    if (out.list.size() >= kMaxEvents) {
      ok = false;
      break;
    }
  }
  yaml_parser_delete(&parser);
  return ok;
}

bool isStart(const yaml_event_t& e) {
  return e.type == YAML_SEQUENCE_START_EVENT || e.type == YAML_MAPPING_START_EVENT;
}
bool isEnd(const yaml_event_t& e) { return e.type == YAML_SEQUENCE_END_EVENT || e.type == YAML_MAPPING_END_EVENT; }

// Past the node that starts at events[i].
size_t pastNode(const std::vector<yaml_event_t>& events, size_t i) {
  if (!isStart(events[i])) return i + 1;
  size_t depth = 0;
  do {
    if (isStart(events[i])) ++depth;
    if (isEnd(events[i])) --depth;
    ++i;
  } while (depth > 0 && i < events.size());
  return i;
}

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

int appendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

// Writes the chosen events as a document of their own.
std::optional<std::string> emit(std::vector<yaml_event_t>& events, const std::vector<size_t>& chosen) {
  yaml_emitter_t emitter;
  if (!yaml_emitter_initialize(&emitter)) return std::nullopt;
  std::string out;
  yaml_emitter_set_output(&emitter, appendOutput, &out);
  yaml_emitter_set_unicode(&emitter, 1);
  yaml_emitter_set_width(&emitter, -1);
  bool ok = true;
  for (size_t i : chosen) {
    yaml_event_t e = events[i];
    std::memset(&events[i], 0, sizeof(yaml_event_t));  // the emitter owns it now
    if (ok && !yaml_emitter_emit(&emitter, &e)) ok = false;
    if (!ok) break;
  }
  yaml_emitter_delete(&emitter);
  if (!ok) return std::nullopt;
  // A document end marker would end the profile here for the core.
  for (std::string_view marker : {"\n...\n", "\n..."}) {
    if (out.ends_with(marker)) {
      out.resize(out.size() - marker.size() + 1);
      break;
    }
  }
  return out;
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
