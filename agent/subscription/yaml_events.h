// A top-level entry of a YAML profile as libyaml's event list, for the
// patches that rewrite one entry whole: read it, walk its nodes, leave some
// out or add some, and write the rest out again through libyaml's emitter.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The parser's events of a text, freed with it unless handed to the emitter
// (which takes each one it is given).
class YAMLEvents {
 public:
  YAMLEvents() = default;
  ~YAMLEvents();
  YAMLEvents(const YAMLEvents&) = delete;
  YAMLEvents& operator=(const YAMLEvents&) = delete;

  std::vector<yaml_event_t> list;
};

// A few dozen listeners or providers take some hundreds of events. Far more
// (a profile of megabytes of "[a, a, ...]" would hold millions, each event
// some hundred bytes) is not read.
inline constexpr size_t kMaxYAMLEntryEvents = 16384;

// Reads every event of `text` (a stream of one document); false when libyaml
// refuses it or it holds more than kMaxYAMLEntryEvents events.
bool readYAMLEvents(std::string_view text, YAMLEvents& out);

bool isYAMLCollectionStart(const yaml_event_t& e);
// Past the node that starts at events[i].
size_t pastYAMLNode(const std::vector<yaml_event_t>& events, size_t i);
// A scalar that is plain text (no tag other than the string tags).
bool isYAMLPlainText(const yaml_event_t& e);
std::string_view yamlScalarText(const yaml_event_t& e);

// Writes the chosen events (indexes into events, in order) as a document of
// their own; each one written is taken from `events` (left zeroed). Extra
// events the caller made may stand in `events` too. The root mapping should
// be a block mapping with implicit document markers: the result is then a
// top-level entry that can replace the one read (no document end marker).
// nullopt when the emitter refuses the sequence.
std::optional<std::string> emitYAMLEvents(std::vector<yaml_event_t>& events, const std::vector<size_t>& chosen);

}  // namespace kv
