// A profile entry as libyaml's events, for the patch steps that write an
// entry anew: read it, choose and add events, emit them as text again.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Events owned here, freed with it unless handed to the emitter (which
// takes each one it is given).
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

// A few dozen listeners or TUN keys take some hundreds of events. Far more
// (a profile of megabytes of "[a, a, ...]" would hold millions, each event
// some hundred bytes) is not read.
inline constexpr size_t kMaxEntryEvents = 16384;

// The whole stream of `text`; false when libyaml cannot read it or it holds
// more than kMaxEntryEvents events.
bool readEvents(std::string_view text, Events& out);

bool isStart(const yaml_event_t& e);
bool isEnd(const yaml_event_t& e);
// Past the node that starts at events[i].
size_t pastNode(const std::vector<yaml_event_t>& events, size_t i);

// Writes the chosen events (indexes into events, each handed to the emitter
// once) as a document of its own, without a document end marker. nullopt
// when the emitter refuses them.
std::optional<std::string> emit(std::vector<yaml_event_t>& events, const std::vector<size_t>& chosen);

}  // namespace kv
