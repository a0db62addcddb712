// Request bodies as the API reads them: the first JSON value, keys matched
// ignoring case, typed getters that must never throw on any shape of input.
#include <cstddef>
#include <cstdint>

#include "core/json_util.h"
#include "fuzz_util.h"

namespace {

void probe(const kv::RequestObject& obj, int depth) {
  static constexpr const char* kKeys[] = {"code", "CODE", "mode", "enabled", "action", "domain", "ip",
                                          "policy", "ssid", "password", "adblock", "url", "", "rules"};
  for (const char* key : kKeys) {
    (void)obj.raw(key);
    (void)obj.getString(key);
    (void)obj.getBool(key);
    auto nested = obj.getObject(key);
    if (nested && *nested && depth < 3) probe(**nested, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = kvfuzz::asText(data, size);
  if (auto obj = kv::RequestObject::decode(body)) probe(*obj, 0);
  if (auto obj = kv::RequestObject::decodeWhole(body)) probe(*obj, 0);
  if (auto doc = kv::parseJSON(body)) {
    // Whatever parses must encode without throwing, in both forms.
    (void)kv::encodeJSON(*doc);
    (void)kv::encodeJSON(*doc, 2);
  }
  (void)kv::escapeHTMLInJSON(body);
  return 0;
}
