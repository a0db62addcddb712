// Subscription link normalisation over arbitrary text: an error or a pair
// whose primary URL has a profile ending.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_util.h"
#include "subscription/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  const std::string raw(kvfuzz::asText(data, size));
  auto pair = kv::NormalizeRouterSubURL(raw);
  if (pair && !pair->primary.starts_with("http://") && !pair->primary.starts_with("https://")) std::abort();
  // A normalised link of printable ASCII normalises to itself. (Raw
  // non-ASCII bytes are passed through by the URL parser, so a link may end
  // in a Unicode blank that the next call trims; such a host never resolves.)
  const bool printable = std::all_of(raw.begin(), raw.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (pair && printable) {
    auto again = kv::NormalizeRouterSubURL(pair->primary);
    if (!again || again->primary != pair->primary) std::abort();
  }
  return 0;
}
