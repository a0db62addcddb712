// fake-ipcheck: a stand-in for the public IP-geolocation service, for the
// demo and the panel's browser tests.
//
// Usage: fake-ipcheck --port N    (0 picks a free port; binds 127.0.0.1 only)
//
// GET /json/ answers with a fixed JSON object carrying "status", "query",
// "country", "city" and "isp" (the query string is not examined); any other
// path gets 404. Prints "fake-ipcheck listening on <url>" on stdout once
// ready and serves until killed.
#include <httplib.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: fake-ipcheck --port N\n";
      return 2;
    }
  }

  httplib::Server server;
  server.Get("/json/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"status":"success","country":"Нидерланды","city":"Амстердам","isp":"KELVANOR Demo Net","query":"203.0.113.7"})",
        "application/json; charset=utf-8");
  });

  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "fake-ipcheck: cannot listen\n";
    return 1;
  }
  std::cout << "fake-ipcheck listening on http://127.0.0.1:" << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
