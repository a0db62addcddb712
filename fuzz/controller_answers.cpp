// The core controller's answers as the client reads them: the proxy list
// and the latency map, from any bytes.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_util.h"
#include "fuzz_util.h"
#include "proxy/mihomo_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  const std::string_view text = kvfuzz::asText(data, size);
  if (auto group = kv::parseMainGroup(text)) {
    // The chosen group is a selector among the answer's own entries, and
    // lists exactly its members.
    auto doc = kv::parseJSON(text);
    if (!doc) std::abort();
    const kv::Json& entry = (*doc)["proxies"][group->Group];
    if (!entry.is_object() || !entry["type"].is_string() ||
        strcasecmp(entry["type"].get_ref<const std::string&>().c_str(), "Selector") != 0) {
      std::abort();
    }
    const size_t members = entry.contains("all") && entry["all"].is_array() ? entry["all"].size() : 0;
    if (group->Proxies.size() != members) std::abort();
  }
  (void)kv::parseDelays(text);
  return 0;
}
