// The request and reply as the handlers see them, independent of the HTTP
// library, and the one reply writer.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json_util.h"

namespace kv::api {

struct Request {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names as received
  // The address and port the connection came in on ("192.168.1.1:8888",
  // "[fd00::1]:8888"); "" when unknown.
  std::string localAddress;

  // The first header of that name, compared ignoring ASCII case; "" when absent.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Runs once the reply has been written to the client (a restart or a
  // reboot that must not cut the reply short).
  std::function<void()> afterReply;

  void setHeader(std::string name, std::string value);
};

// What a handler that answers later is given (a request that waits for
// something, holding no thread meanwhile): `work` runs blocking work on a
// worker thread; `finish` sends the reply the Response then holds. finish is
// called once, from any thread; the Response stays valid until then.
struct Later {
  std::function<void(std::function<void()> task)> work;
  std::function<void()> finish;
};

// Writes one complete JSON reply: the two fixed headers, the status, the
// encoded value and a newline.
void writeJSON(Response& res, int status, const Json& value);
void writeJSON(Response& res, int status, const OrderedJson& value);
// {"error": text}
void writeError(Response& res, int status, const std::string& text);
// 405 {"error": "method not allowed"}; true when the method matched.
bool requireMethod(const Request& req, Response& res, std::string_view method);

}  // namespace kv::api
