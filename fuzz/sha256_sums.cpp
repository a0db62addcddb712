// The checksum list parser and its release lines: input "name\0list".
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "router/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  std::string_view rest = kvfuzz::asText(data, size);
  const std::string name = kvfuzz::takeField(rest);
  std::string hash = kv::ota::parseSHA256Sums(rest, name);
  for (char c : hash) {
    if (c >= 'A' && c <= 'Z') std::abort();  // always lower-cased
  }
  (void)kv::ota::parseSHA256Sums(rest, kv::ota::assetName());
  // The release lines: a version that reads compares equal to itself.
  const kv::ota::ReleaseInfo release = kv::ota::parseReleaseInfo(rest);
  if (auto self = kv::ota::compareVersions(release.version, release.version); self && *self != 0) std::abort();
  (void)kv::ota::compareVersions(name, release.version);
  return 0;
}
