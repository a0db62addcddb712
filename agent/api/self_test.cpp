#include "api/self_test.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "api/http_server.h"
#include "api/route_table.h"
#include "api/server.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json_util.h"
#include "core/state.h"
#include "proxy/mihomo_manager.h"
#include "router/self_update.h"

namespace kv::api {

namespace {

// A scratch folder: under $TMPDIR, /tmp or /var/tmp, else beside the program
// (a router's /tmp may be missing in a minimal root).
Result<std::string> scratchFolder() {
  std::vector<std::string> bases;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') bases.emplace_back(t);
  bases.emplace_back("/tmp");
  bases.emplace_back("/var/tmp");
  if (auto program = ota::runningProgramPath()) bases.push_back(dirName(*program));
  int lastErr = ENOENT;
  for (const auto& base : bases) {
    std::string pattern = joinPath(base, ".kelvanor-self-test-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) return pattern;
    lastErr = errno;
  }
  return fail(pathError("mkdtemp", bases.back(), lastErr));
}

// The check itself; the scratch folder is the caller's.
Status check(const Options& opt, const std::string& scratch) {
  const std::string copy = joinPath(scratch, "state.json");
  auto bytes = readFile(joinPath(opt.data, "state.json"));
  if (bytes) {
    if (auto st = writeFile(copy, *bytes); !st) return st;
  } else if (!isNotExist(bytes.error())) {
    return fail(bytes.error().wrap("load state"));
  }
  auto state = LoadState(copy);
  if (!state) return fail(state.error().wrap("load state"));

  MihomoManager core(opt.core, opt.mihomo, scratch, opt.mihomoAPI, (*state)->Snapshot().MihomoSecret);
  Server server(**state, core);
  server.exitProcess = [](int) {};
  server.replaceProcess = [](const std::string&) {};
  RouteTable routes;
  server.registerRoutes(routes);
  HttpServer http(routes);
  if (auto st = http.bind("127.0.0.1:0"); !st) return st;
  Status served;
  std::thread serving([&] { served = http.serve(); });

  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(http.port()) + "/api/metrics";
  req.timeoutMs = 10000;
  auto answer = http::perform(req);
  http.stop();
  serving.join();
  if (!served) return served;
  if (!answer) return fail(answer.error().wrap("GET /api/metrics"));
  if (answer->status != 200) return fail("GET /api/metrics: status " + std::to_string(answer->status));
  auto doc = parseJSON(answer->body);
  if (!doc || !doc->is_object()) return fail("GET /api/metrics: not a JSON object");
  return {};
}

}  // namespace

int runSelfTest(const Options& opt) {
  auto scratch = scratchFolder();
  if (!scratch) {
    std::fprintf(stderr, "self-test: %s\n", scratch.error().text.c_str());
    return 1;
  }
  Status result = check(opt, *scratch);
  for (const char* name : {"state.json", "state.json.tmp"}) ::unlink(joinPath(*scratch, name).c_str());
  ::rmdir(scratch->c_str());
  if (!result) {
    std::fprintf(stderr, "self-test: %s\n", result.error().text.c_str());
    return 1;
  }
  std::fprintf(stderr, "self-test: passed\n");
  return 0;
}

}  // namespace kv::api
