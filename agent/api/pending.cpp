// Scaffolding until the background tasks' ticks land.
#include "api/server.h"

namespace kv::api {
void Server::autoRefreshTick() {}
void Server::nightlyOTATick(std::chrono::system_clock::time_point) {}
}  // namespace kv::api
