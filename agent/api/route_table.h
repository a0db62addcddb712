// The route table: exact paths to handlers, everything else to one fallback
// (the panel file server).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/http_types.h"

namespace kv::api {

class RouteTable {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  void handle(std::string path, Handler handler);
  // The handler of every path outside the table. It runs on the server's
  // event thread (answerAtOnce), so it must answer without blocking.
  void fallback(Handler handler);
  // What can be answered from the request head alone, without reading the
  // body and without blocking: the guards' refusals and every path outside
  // the table. False when the request belongs to a table handler (dispatch).
  bool answerAtOnce(const Request& head, Response& res) const;
  // Refuses what the guards refuse (403), then runs the handler of the exact
  // path or the fallback.
  void dispatch(const Request& req, Response& res) const;
  // Registered paths, in order of registration.
  std::vector<std::string> paths() const;

 private:
  // The 403 of the guards; true when the request was refused.
  bool refuse(const Request& req, Response& res) const;
  const Handler* find(const std::string& path) const;

  std::vector<std::pair<std::string, Handler>> routes_;
  Handler fallback_;
};

}  // namespace kv::api
