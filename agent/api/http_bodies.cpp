// The body budget of the HTTP frame: bodies counted as they arrive, and the
// room of stalled ones given to newer bodies.
#include <algorithm>

#include "api/http_exchange.h"
#include "api/http_server.h"

namespace kv::api {

void HttpServer::takeBody(Exchange& ex, const char* data, size_t size) {
  // A chunked body has no length up front, and a declared one may never
  // come: the body is counted as it arrives, and dropped once it passes the
  // cap or finds no room (the refusal goes out when it ends).
  if (ex.tooLarge || ex.busy || ex.ready) return;
  std::string& body = ex.req.body;
  const size_t need = body.size() + size;
  if (need > limits_.maxBody) {
    ex.tooLarge = true;
    releaseBody(ex);
    return;
  }
  if (need > body.capacity()) {
    // Room grows by doubling from 1 KiB, so a body at the cap costs at most
    // the cap; it is counted at the size of its buffer.
    size_t room = std::max(kFirstRoom, body.capacity());
    while (room < need) room *= 2;
    room = std::min(room, std::max(need, limits_.maxBody));
    if (!makeBodyRoom(ex, room)) {
      ex.busy = true;
      releaseBody(ex);
      return;
    }
    const size_t others = bodyBytes_.load(std::memory_order_relaxed) - ex.charged;
    body.reserve(room);
    bodyBytes_.store(others + body.capacity(), std::memory_order_relaxed);
    ex.charged = body.capacity();
    if (!ex.arriving) {
      ex.at = arriving_.insert(arriving_.end(), &ex);
      ex.arriving = true;
      ex.began = Clock::now();
    }
  }
  body.append(data, size);
}

bool HttpServer::makeBodyRoom(const Exchange& ex, size_t room) {
  // Bodies on the home network arrive within milliseconds: the ones still
  // arriving long after they began stall, and they give their room up, the
  // first begun first. A burst of new bodies takes no room from each other.
  auto others = [&] { return bodyBytes_.load(std::memory_order_relaxed) - ex.charged; };
  const auto stalledBefore = Clock::now() - limits_.bodyStall;
  for (auto it = arriving_.begin(); others() + room > limits_.bodyBudget;) {
    if (it == arriving_.end() || (*it)->began > stalledBefore) return false;
    Exchange* oldest = *it++;
    if (oldest == &ex) continue;
    oldest->busy = true;
    releaseBody(*oldest);
  }
  return true;
}

void HttpServer::bodyComplete(MHD_Connection* conn, Exchange& ex) {
  // Whole now, and soon in a handler's hands: it keeps its room until the
  // request ends.
  if (ex.arriving) {
    arriving_.erase(ex.at);
    ex.arriving = false;
  }
  requestArrived(conn);
}

void HttpServer::releaseBody(Exchange& ex) {
  if (ex.arriving) {
    arriving_.erase(ex.at);
    ex.arriving = false;
  }
  bodyBytes_.fetch_sub(ex.charged, std::memory_order_relaxed);
  ex.charged = 0;
  std::string().swap(ex.req.body);
}

}  // namespace kv::api
