// The /proc and /sys parsers: one input is fed to each of them (they all
// read one file's text), so the corpora of every file format mix freely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "router/metrics.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  const std::string_view text = kvfuzz::asText(data, size);
  (void)kv::parseUptime(text);
  (void)kv::parseLoadAvg(text);
  kv::MemoryFigures mem = kv::parseMeminfo(text);
  if (mem.totalM < 0 || mem.pct < 0) std::abort();
  auto temp = kv::parseTemperature(text);
  if (temp && *temp <= 0) std::abort();
  (void)kv::parseNetDev(text);
  kv::SystemMetrics m;
  m.LoadAvg = kv::parseLoadAvg(text);
  (void)kv::encodeJSON(kv::toJSON(m));
  return 0;
}
