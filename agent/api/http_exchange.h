// The record of one request on its way through the HTTP frame, shared by the
// frame's files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>

#include "api/http_server.h"

namespace kv::api {

inline constexpr size_t kFirstRoom = 1024;  // a body's first buffer

// One request from its head to the end of its reply; owned by the library's
// per-request context, freed when the library is done with the request.
struct HttpServer::Exchange {
  Request req;
  Response res;
  size_t charged = 0;     // bytes of the body budget this body is counted for
  bool tooLarge = false;  // the body passed maxBody: dropped, 413 at its end
  bool busy = false;      // no room in the budget, or its room taken: dropped, 503 at its end
  bool ready = false;     // res holds the reply, made on the event thread (a body is dropped)
  bool arriving = false;  // listed in arriving_ at `at`
  std::list<Exchange*>::iterator at;
  std::chrono::steady_clock::time_point began;  // the body's first byte came
  bool handed = false;                          // given to a worker or the later handler
  bool counted = false;                         // counted in working_ until it completes
  std::atomic<bool> answered{false};            // the reply made off the event thread is in res
};

}  // namespace kv::api
