// The route table: exact paths to handlers, everything else to one fallback
// (the panel file server).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/http_types.h"
#include "api/site_guard.h"

namespace kv::api {

class RouteTable {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  // Runs on the event thread with the whole request and must not block: it
  // answers through the Later it is given (see Later).
  using LaterHandler = std::function<void(const Request&, Response&, const Later&)>;

  // Whose thread a table handler runs on: Local work (the router itself,
  // the core's controller) or Outbound work, which waits on servers outside
  // the router (pairing, downloads, the IP check, the update) and gets a
  // small pool of its own, so it can never hold every thread.
  enum class Work { Local, Outbound };

  void handle(std::string path, Handler handler, Work work = Work::Local);
  // A path answered later: its requests hold no thread while they wait.
  void handleLater(std::string path, LaterHandler handler);
  // The handler of every path outside the table. It runs on the server's
  // event thread (answerAtOnce), so it must answer without blocking.
  void fallback(Handler handler);
  // Names of the router that the API answers under besides the built-in
  // ones (see isForeignHost); set before serving.
  void allowNames(HomeNames names);
  // What can be answered from the request head alone, without reading the
  // body and without blocking: the guards' refusals and every path outside
  // the table. False when the request belongs to a table handler (dispatch).
  bool answerAtOnce(const Request& head, Response& res) const;
  // For a path answered later: refuses what the guards refuse, else hands
  // the request to its handler; false for every other path (dispatch).
  bool answerLater(const Request& req, Response& res, const Later& later) const;
  // Refuses what the guards refuse (403), then runs the handler of the exact
  // path or the fallback; a path answered later is run to its end here.
  void dispatch(const Request& req, Response& res) const;
  // Registered paths, in order of registration.
  std::vector<std::string> paths() const;
  // True when the request goes to a handler registered as Outbound work.
  bool outbound(const Request& head) const;

 private:
  // The 403 of the guards; true when the request was refused.
  bool refuse(const Request& req, Response& res) const;
  struct Route {
    std::string path;
    Handler handler;     // on a worker thread
    LaterHandler later;  // or on the event thread, answered later
    Work work = Work::Local;
  };
  const Route* find(const std::string& path) const;

  std::vector<Route> routes_;
  Handler fallback_;
  HomeNames names_;
};

}  // namespace kv::api
