/*
 * Wraps libyaml: readEvents parses a text into a flat event list, pastNode skips one whole node in
 * that list by start/end depth, and emit writes a chosen subset of those events back as YAML text.
 * Events chosen for emit are handed to the emitter and their slots zeroed, so emit empties the
 * list entries it uses.
 */
#include "subscription/yaml_events.h"

#include <cstring>

namespace kv {

namespace {

// libyaml write handler: appends each chunk to the std::string given as data; returning 1 reports
// success.
int appendOutput(void* data, unsigned char* buffer, size_t size) {
  static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
  return 1;
}

}  // namespace

bool readEvents(std::string_view text, Events& out) {
  yaml_parser_t parser;
  if (!yaml_parser_initialize(&parser)) return false;
  yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
  // An empty view's data may be null; this one-byte buffer gives the parser a real pointer with
  // length zero.
  static const unsigned char kEmpty[1] = {0};
  const auto* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
  yaml_parser_set_input_string(&parser, input, text.size());
  bool ok = true;
  for (;;) {
    yaml_event_t e;
    // A failed event is not stored, but those read before it stay in out.
    if (!yaml_parser_parse(&parser, &e)) {
      ok = false;
      break;
    }
    const bool end = e.type == YAML_STREAM_END_EVENT;
    out.list.push_back(e);
    if (end) break;
    // The cap stops very large inputs; events already read stay in out.list even when false is
    // returned.
    if (out.list.size() >= kMaxEntryEvents) {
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
  // Scalars and aliases are one event each.
  if (!isStart(events[i])) return i + 1;
  size_t depth = 0;
  // For MapStart, a, SeqStart, b, SeqEnd, MapEnd from 0, depth runs 1,1,2,2,1,0 and 6 is returned.
  do {
    if (isStart(events[i])) ++depth;
    if (isEnd(events[i])) --depth;
    ++i;
  } while (depth > 0 && i < events.size());
  return i;
}

std::optional<std::string> emit(std::vector<yaml_event_t>& events, const std::vector<size_t>& chosen) {
  yaml_emitter_t emitter;
  if (!yaml_emitter_initialize(&emitter)) return std::nullopt;
  std::string out;
  yaml_emitter_set_output(&emitter, appendOutput, &out);
  yaml_emitter_set_unicode(&emitter, 1);
  // A negative width keeps long scalars on one line.
  yaml_emitter_set_width(&emitter, -1);
  bool ok = true;
  for (size_t i : chosen) {
    yaml_event_t e = events[i];
    std::memset(&events[i], 0, sizeof(yaml_event_t));  // the emitter owns it now
    // After a failure the loop stops; later chosen events stay in events untouched.
    if (ok && !yaml_emitter_emit(&emitter, &e)) ok = false;
    if (!ok) break;
  }
  yaml_emitter_delete(&emitter);
  if (!ok) return std::nullopt;
  // A document end marker would end the profile here for the core.
  for (std::string_view marker : {"\n...\n", "\n..."}) {
    if (out.ends_with(marker)) {
      // Cutting the marker's length less one keeps its leading newline: "a\n...\n" becomes "a\n".
      out.resize(out.size() - marker.size() + 1);
      break;
    }
  }
  return out;
}

}  // namespace kv
