// The shipped program talks only to the compiled-in service addresses.
#include "core/endpoints.h"

namespace kv {
void configureEndpointsFromBuild() {}
}  // namespace kv
