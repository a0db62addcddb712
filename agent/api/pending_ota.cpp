// Scaffolding until the nightly update task lands.
#include "api/server.h"

namespace kv::api {
void Server::nightlyOTATick(std::chrono::system_clock::time_point) {}
}  // namespace kv::api
