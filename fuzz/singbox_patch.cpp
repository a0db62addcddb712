// The sing-box JSON patch over arbitrary documents. Host names are resolved
// by a stand-in (no DNS): names starting with "v6" give an IPv6 address,
// "fail" an error, "many" several addresses, anything else one IPv4 address.
//
// Input layout: "controller\0secret\0mode\0profile".
//
// Checked beyond "no crash": a patched profile is a JSON object the strict
// reader accepts, and patching it again changes nothing (the patch is
// idempotent: canonical strings, shortest numbers, sorted unique keys, the
// agent's own sections). The same holds for the patch of every sing-box
// release.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_util.h"
#include "fuzz_util.h"
#include "subscription/singbox_profile.h"

namespace {

kv::Result<std::vector<std::string>> fakeResolve(const std::string& host) {
  if (host.starts_with("fail")) return kv::fail("lookup " + host + ": no such host");
  if (host.starts_with("v6")) return std::vector<std::string>{"2001:db8::1"};
  if (host.starts_with("many")) return std::vector<std::string>{"192.0.2.1", "::ffff:192.0.2.2", "2001:db8::2"};
  return std::vector<std::string>{"192.0.2.10"};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::setHostResolver(fakeResolve);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  std::string_view rest = kvfuzz::asText(data, size);
  const std::string controller = kvfuzz::takeField(rest);
  const std::string secret = kvfuzz::takeField(rest);
  const std::string mode = kvfuzz::takeField(rest);
  const std::string_view profile = rest;
  const std::string dataDir = "/etc/kelvanor";

  (void)kv::ValidateSingboxJSON(profile);
  auto patched = kv::PatchSingboxJSON(profile, controller, secret, mode, dataDir);
  if (patched) {
    auto doc = kv::parseJSON(*patched);
    if (!doc || !doc->is_object()) std::abort();
    auto again = kv::PatchSingboxJSON(*patched, controller, secret, mode, dataDir);
    if (!again || *again != *patched) std::abort();
  }
  // The forms of every release: a JSON object each time, and patching it
  // again for the same release changes nothing.
  for (const kv::SingboxDialect& dialect : kv::singboxDialects()) {
    auto out = kv::PatchSingboxJSON(profile, controller, secret, mode, dataDir, dialect);
    if (!out) continue;
    auto doc = kv::parseJSON(*out);
    if (!doc || !doc->is_object()) std::abort();
    auto again = kv::PatchSingboxJSON(*out, controller, secret, mode, dataDir, dialect);
    if (!again || *again != *out) std::abort();
  }
  return 0;
}
