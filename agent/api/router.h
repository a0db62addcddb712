// The route table: exact paths to handlers, everything else to one fallback
// (the panel file server).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/http_types.h"

namespace kv::api {

class Router {
 public:
  using Handler = std::function<void(const Request&, Response&)>;

  void handle(std::string path, Handler handler);
  void fallback(Handler handler);
  // Refuses cross-site writes (403), then runs the handler of the exact path
  // or the fallback.
  void dispatch(const Request& req, Response& res) const;
  // Registered paths, in order of registration.
  std::vector<std::string> paths() const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
  Handler fallback_;
};

}  // namespace kv::api
