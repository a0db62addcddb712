// Scaffolding until the background tasks' ticks land.
#include "api/server.h"

namespace kv::api {
void Server::autoRefreshTick() {}
}  // namespace kv::api
