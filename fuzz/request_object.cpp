// Request bodies as the API reads them: the first JSON value, keys matched
// ignoring case, typed getters that must never throw on any shape of input.
// Each input runs on a thread with the stack of a connection thread (512
// KiB), where a handler reads it: recursion that input can drive deep
// enough (copying or encoding a deeply nested document) crashes there as it
// would in the agent.
#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_util.h"
#include "fuzz_util.h"

namespace {

void probe(const kv::RequestObject& obj, int depth) {
  static constexpr const char* kKeys[] = {"code",   "CODE", "mode",     "enabled", "action", "domain", "ip",
                                          "policy", "ssid", "password", "adblock", "url",    "",       "rules"};
  for (const char* key : kKeys) {
    (void)obj.raw(key);
    (void)obj.getString(key);
    (void)obj.getBool(key);
    auto nested = obj.getObject(key);
    if (nested && *nested && depth < 3) probe(**nested, depth + 1);
  }
}

void readBody(std::string_view body) {
  if (auto obj = kv::RequestObject::decode(body)) {
    probe(*obj, 0);
    kv::RequestObject copy = *obj;  // handlers keep and copy decoded bodies
    probe(copy, 0);
  }
  if (auto obj = kv::RequestObject::decodeWhole(body)) probe(*obj, 0);
  if (auto doc = kv::parseJSON(body)) {
    // Whatever parses must encode without throwing, in both forms.
    (void)kv::encodeJSON(*doc);
    (void)kv::encodeJSON(*doc, 2);
  }
  (void)kv::escapeHTMLInJSON(body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  std::string_view body = kvfuzz::asText(data, size);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t t;
  auto run = [](void* arg) -> void* {
    readBody(*static_cast<std::string_view*>(arg));
    return nullptr;
  };
  if (pthread_create(&t, &attr, run, &body) != 0) std::abort();
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return 0;
}
