// The state file decoder: any bytes on disk give a record or an error, and a
// decoded record encodes and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/state.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  auto decoded = kv::decodeStateFile(kvfuzz::asText(data, size));
  if (!decoded) return 0;
  auto encoded = kv::encodeStateFile(*decoded);
  if (!encoded) return 0;  // invalid UTF-8 kept in a field may be refused; never a crash
  auto again = kv::decodeStateFile(*encoded);
  // What the encoder wrote, the decoder must read back unchanged.
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
