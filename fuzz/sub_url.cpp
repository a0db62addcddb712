// Subscription link normalisation over arbitrary text: an error or a pair
// whose primary URL has a profile ending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "subscription/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(kvfuzz::asText(data, size));
  auto pair = kv::NormalizeRouterSubURL(raw);
  if (pair && !pair->primary.starts_with("http://") && !pair->primary.starts_with("https://")) std::abort();
  if (pair) {
    // A normalised link normalises to itself.
    auto again = kv::NormalizeRouterSubURL(pair->primary);
    if (!again || again->primary != pair->primary) std::abort();
  }
  return 0;
}
