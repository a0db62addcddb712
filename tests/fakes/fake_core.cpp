// fake-core: a stand-in for mihomo and sing-box in tests and demos.
//
// Command lines: "-d DIR -f PROFILE" (mihomo) or "run -D DIR -c PROFILE"
// (sing-box); the profile checks "-t -d DIR -f PROFILE" (mihomo) and
// "check [-D DIR] -c PROFILE" (sing-box) answer as the real cores do (mihomo: "test
// is successful" or an error log line and "test failed"; sing-box: silence or
// a FATAL line) and exit. Runs in the foreground and serves the Clash REST
// controller on the port named by the profile (always bound to 127.0.0.1):
//   mihomo profile: the top-level "external-controller:", "secret:" and "mode:" lines,
//                   proxies from the "- name:" entries under top-level "proxies:",
//                   a proxy group "GLOBAL" of the profile's own in place of the
//                   GLOBAL the core builds (DIRECT first);
//   sing-box profile: experimental.clash_api.external_controller / secret,
//                   proxies from the tags of the other outbounds.
// Knobs (environment):
//   FAKE_CORE_EXIT_AFTER_MS, FAKE_CORE_EXIT_CODE  exit by itself after a while
//   FAKE_CORE_START_DELAY_MS                      start serving late
//   FAKE_CORE_REFUSE=1                            answer 500 to everything
//   FAKE_CORE_IGNORES_MODE=1                      answer PATCH /configs and keep the mode
//   FAKE_CORE_RECORD=<file>     append "METHOD TARGET" (target as sent) per request
//   FAKE_CORE_ARGS_FILE=<file>  write "arg <value>" per argument, then
//                               "GOMEMLIMIT=<v>", "GOGC=<v>" and "pid <pid>"
//                               (not for a check)
//   FAKE_CORE_RUNS_FILE=<file>  append "run ARGS" or "check ARGS" per start
//   FAKE_CORE_NO_CHECK=1        a core without the check: its flag or
//                               command is unknown
//   FAKE_CORE_CHECK_DELAY_MS    the check takes this long
// mihomo profiles are read as mihomo reads them (mihomo_reading.h): the check
// and the start refuse a repeated top-level key, rules that are no list of
// texts and a rule naming a proxy or group that does not exist.
// Markers anywhere in the profile (a comment, a tag):
//   FAKE_CORE_CHECK_REFUSES     the check refuses the profile
//   FAKE_CORE_GEODATA_UNREACHABLE  the mihomo check fails on a geodata download
//   FAKE_CORE_DIES_AT_START     exits with 1 right after reading it
//   FAKE_CORE_DIES_LATER        serves for a second (FAKE_CORE_DIES_LATER_MS), then exits with 1
//   FAKE_CORE_NEVER_ANSWERS     runs but never opens its controller
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "mihomo_reading.h"

namespace {

using kv::Json;

struct Profile {
  std::string controller = "127.0.0.1:9090";
  std::string secret;
  std::vector<std::string> proxies;
  std::string mode;  // the mode it starts in: mihomo "mode:", sing-box clash_api.default_mode
  // mihomo: a GLOBAL group of the profile's own (its type as the controller
  // spells it, its members) takes the place of the one the core builds.
  std::string ownGlobalType;
  std::vector<std::string> ownGlobal;
};

// The profile's own proxy group "GLOBAL", if any.
void readOwnGlobal(const std::string& text, Profile& p) {
  std::string error;
  auto root = fakecore::readYAML(text, error);
  const fakecore::YNode* groups = root ? root->get("proxy-groups") : nullptr;
  if (groups == nullptr || groups->kind != fakecore::YNode::Sequence) return;
  for (const auto& g : groups->items) {
    const fakecore::YNode* name = g->kind == fakecore::YNode::Mapping ? g->get("name") : nullptr;
    if (name == nullptr || name->value != "GLOBAL") continue;
    const fakecore::YNode* type = g->get("type");
    const std::string t = type != nullptr ? type->value : "";
    p.ownGlobalType = t == "select" ? "Selector" : t == "url-test" ? "URLTest" : t == "fallback" ? "Fallback" : t;
    if (const fakecore::YNode* members = g->get("proxies"); members != nullptr) {
      for (const auto& m : members->items) p.ownGlobal.push_back(m->value);
    }
  }
}

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

long envInt(const char* name, long fallback) {
  std::string v = envOr(name);
  return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 10);
}

std::string trim(std::string s) {
  const char* blanks = " \t\r\n";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

std::string unquote(std::string s) {
  s = trim(s);
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) s = s.substr(1, s.size() - 2);
  return s;
}

void readMihomo(const std::string& text, Profile& p) {
  std::istringstream in(text);
  std::string line;
  bool inProxies = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool topLevel = !line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#' && line[0] != '-';
    if (topLevel) {
      inProxies = line.starts_with("proxies:");
      if (line.starts_with("external-controller:")) p.controller = unquote(line.substr(20));
      if (line.starts_with("secret:")) p.secret = unquote(line.substr(7));
      if (line.starts_with("mode:")) p.mode = unquote(line.substr(5));
      continue;
    }
    std::string t = trim(line);
    if (!inProxies) continue;
    if (t.starts_with("- name:")) {
      p.proxies.push_back(unquote(t.substr(7)));
    } else if (t.starts_with("- {name:")) {  // flow style: - {name: X, type: ...}
      std::string rest = t.substr(8);
      p.proxies.push_back(unquote(rest.substr(0, rest.find_first_of(",}"))));
    }
  }
}

void readSingbox(const std::string& text, Profile& p) {
  auto doc = kv::parseJSON(text);
  if (!doc || !doc->is_object()) return;
  const Json& api = (*doc)["experimental"]["clash_api"];
  if (api.is_object()) {
    if (api.contains("external_controller")) p.controller = api["external_controller"].get<std::string>();
    if (api.contains("secret")) p.secret = api["secret"].get<std::string>();
    if (api.contains("default_mode")) p.mode = api["default_mode"].get<std::string>();
  }
  if (!doc->contains("outbounds") || !(*doc)["outbounds"].is_array()) return;
  for (const auto& ob : (*doc)["outbounds"]) {
    std::string type = ob.value("type", "");
    if (type == "direct" || type == "dns" || type == "selector" || type == "block") continue;
    if (ob.contains("tag")) p.proxies.push_back(ob["tag"].get<std::string>());
  }
}

// The controller's view: groups and proxies by name, guarded by mu.
struct Core {
  std::mutex mu;
  std::string secret;
  std::string mode;  // as GET /configs reports it
  std::map<std::string, Json> entries;
  std::string recordPath;

  void addProxy(const std::string& name, const std::string& type, long long delay) {
    Json history = Json::array();
    if (delay >= 0) history.push_back({{"time", "2025-01-01T00:00:00Z"}, {"delay", delay}});
    entries[name] = {{"name", name}, {"type", type}, {"history", history}, {"udp", true}};
  }
  void addGroup(const std::string& name, const std::string& type, const std::vector<std::string>& all) {
    entries[name] = {{"name", name},
                     {"type", type},
                     {"now", all.empty() ? "" : all.front()},
                     {"all", all},
                     {"history", Json::array()}};
  }
};

const char* kMainGroup = "🚀 KELVANOR VPN";

void build(Core& core, const Profile& p) {
  std::vector<std::string> names = p.proxies;
  if (names.empty()) names = {"🇳🇱 Нидерланды", "🇩🇪 Germany", "Авто | Быстрый", "🇫🇮 Финляндия"};
  core.addProxy("DIRECT", "Direct", -1);
  core.addProxy("REJECT", "Reject", -1);
  for (size_t i = 0; i < names.size(); ++i) {
    core.addProxy(names[i], "Vless", static_cast<long long>(40 + 25 * i));
  }
  core.addGroup(kMainGroup, "Selector", names);
  std::vector<std::string> global = {"DIRECT", "REJECT"};
  global.insert(global.end(), names.begin(), names.end());
  global.push_back(kMainGroup);
  if (!p.ownGlobalType.empty()) {
    core.addGroup("GLOBAL", p.ownGlobalType, p.ownGlobal);
  } else {
    core.addGroup("GLOBAL", "Selector", global);
  }
}

void reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(kv::encodeJSON(body), "application/json");
}

void message(httplib::Response& res, int status, const std::string& text) { reply(res, status, {{"message", text}}); }

void serve(Core& core, httplib::Server& srv) {
  srv.set_pre_routing_handler([&core](const httplib::Request& req, httplib::Response& res) {
    if (!core.recordPath.empty()) {
      std::lock_guard lock(core.mu);
      std::ofstream(core.recordPath, std::ios::app) << req.method << ' ' << req.target << '\n';
    }
    if (envOr("FAKE_CORE_REFUSE") == "1") {
      message(res, 500, "refused");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!core.secret.empty() && req.get_header_value("Authorization") != "Bearer " + core.secret) {
      message(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  srv.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, {{"meta", true}, {"version", "v1.19.0-fake"}});
  });

  srv.Get("/configs", [&core](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    reply(res, 200, {{"mode", core.mode}});
  });

  srv.Patch("/configs", [&core](const httplib::Request& req, httplib::Response& res) {
    auto body = kv::parseJSON(req.body);
    std::string mode;
    if (body && body->is_object() && body->contains("mode") && (*body)["mode"].is_string()) {
      mode = (*body)["mode"].get<std::string>();
    }
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    if (mode != "rule" && mode != "global" && mode != "direct") return message(res, 400, "Body invalid");
    res.status = 204;
    if (envOr("FAKE_CORE_IGNORES_MODE") == "1") return;  // answered, and kept as it was
    std::lock_guard lock(core.mu);
    core.mode = mode;
  });

  srv.Get("/proxies", [&core](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    Json all = Json::object();
    for (const auto& [name, entry] : core.entries) all[name] = entry;
    reply(res, 200, {{"proxies", all}});
  });

  // Paths arrive percent-decoded, so a group may hold "/" (sent as %2F).
  srv.Put(R"(/proxies/(.+))", [&core](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    auto it = core.entries.find(req.matches[1].str());
    if (it == core.entries.end()) return message(res, 404, "Resource not found");
    Json& group = it->second;
    if (group.value("type", "") != "Selector") return message(res, 400, "Must be a Selector");
    auto body = kv::parseJSON(req.body);
    if (!body || !body->is_object() || !body->contains("name") || !(*body)["name"].is_string()) {
      return message(res, 400, "Body invalid");
    }
    std::string name = (*body)["name"].get<std::string>();
    const Json& members = group["all"];
    if (std::find(members.begin(), members.end(), Json(name)) == members.end()) {
      return message(res, 400, "Selector update error: proxy not exist");
    }
    group["now"] = name;
    res.status = 204;
  });

  srv.Get(R"(/group/(.+)/delay)", [&core](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    auto it = core.entries.find(req.matches[1].str());
    if (it == core.entries.end() || !it->second.contains("all")) return message(res, 404, "Resource not found");
    std::string timeout = req.get_param_value("timeout");
    if (timeout.empty() || timeout.find_first_not_of("0123456789") != std::string::npos) {
      return message(res, 400, "Body invalid");
    }
    Json delays = Json::object();
    for (const auto& member : it->second["all"]) {
      auto m = core.entries.find(member.get<std::string>());
      if (m == core.entries.end() || m->second["history"].empty()) continue;
      delays[member.get<std::string>()] = m->second["history"].back()["delay"];
    }
    reply(res, 200, delays);
  });
}

void recordArgs(int argc, char** argv) {
  std::string path = envOr("FAKE_CORE_ARGS_FILE");
  if (path.empty()) return;
  {  // renamed into place so a reader never sees half of it
    std::ofstream out(path + ".tmp", std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << '\n';
    out << "GOMEMLIMIT=" << envOr("GOMEMLIMIT") << '\n' << "GOGC=" << envOr("GOGC") << '\n';
    out << "pid " << ::getpid() << '\n';
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

void recordRun(const char* kind, const std::vector<std::string>& args) {
  std::string path = envOr("FAKE_CORE_RUNS_FILE");
  if (path.empty()) return;
  std::string line = kind;
  for (const auto& a : args) line += " " + a;
  std::ofstream(path, std::ios::app) << line << '\n';
}

// A text as logrus writes a msg="..." value.
std::string logfmt(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// The check of either core; returns the exit status.
int check(bool singbox, const std::string& profilePath, const std::string& text) {
  if (envOr("FAKE_CORE_NO_CHECK") == "1") {
    if (singbox) {
      std::fprintf(stderr, "Error: unknown command \"check\" for \"sing-box\"\nRun 'sing-box --help' for usage.\n");
      return 1;
    }
    std::fprintf(stderr, "flag provided but not defined: -t\nUsage of fake-core:\n  -d string\n  -f string\n");
    return 2;
  }
  if (long ms = envInt("FAKE_CORE_CHECK_DELAY_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  const bool refuse = text.find("FAKE_CORE_CHECK_REFUSES") != std::string::npos;
  if (singbox) {
    if (!refuse) return 0;
    std::fprintf(stderr, "\x1b[31mFATAL\x1b[0m[0000] fake-core: the profile carries FAKE_CORE_CHECK_REFUSES\n");
    return 1;
  }
  if (text.find("FAKE_CORE_GEODATA_UNREACHABLE") != std::string::npos) {
    // What mihomo says when a GEOSITE rule needs GeoSite.dat and its mirror cannot be reached.
    std::fprintf(stderr,
                 "time=\"2025-01-01T00:00:00Z\" level=info msg=\"Can't find GeoSite.dat, start download\"\n"
                 "time=\"2025-01-01T00:00:00Z\" level=error msg=\"can't initial GeoSite: can't download "
                 "GeoSite.dat: context deadline exceeded\"\n"
                 "time=\"2025-01-01T00:00:00Z\" level=error msg=\"rules[0] [GEOSITE,category-ads-all,REJECT] "
                 "error: can't download GeoSite.dat: context deadline exceeded\"\n");
    std::printf("configuration file %s test failed\n", profilePath.c_str());
    return 1;
  }
  if (!refuse) {
    if (const std::string why = fakecore::mihomoRefusal(text); !why.empty()) {
      std::fprintf(stderr, "time=\"2025-01-01T00:00:00Z\" level=error msg=%s\n", logfmt(why).c_str());
      std::printf("configuration file %s test failed\n", profilePath.c_str());
      return 1;
    }
    std::printf("configuration file %s test is successful\n", profilePath.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "time=\"2025-01-01T00:00:00Z\" level=error msg=\"fake-core: the profile carries "
               "\\\"FAKE_CORE_CHECK_REFUSES\\\"\"\n");
  std::printf("configuration file %s test failed\n", profilePath.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool singboxCheck = !args.empty() && args[0] == "check";
  const bool checking = singboxCheck || std::find(args.begin(), args.end(), "-t") != args.end();
  recordRun(checking ? "check" : "run", args);
  if (!checking) recordArgs(argc, argv);
  bool singbox = !args.empty() && (args[0] == "run" || singboxCheck);
  std::string profilePath;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == (singbox ? "-c" : "-f")) profilePath = args[i + 1];
  }
  if (profilePath.empty()) {
    std::fprintf(stderr, "usage: fake-core -d DIR -f PROFILE | fake-core run -D DIR -c PROFILE\n");
    return 2;
  }
  std::ifstream in(profilePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake-core: cannot read profile %s\n", profilePath.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (checking) return check(singbox, profilePath, text.str());
  if (text.str().find("FAKE_CORE_DIES_AT_START") != std::string::npos) {
    std::fprintf(stderr, "fake-core: fatal: the profile carries FAKE_CORE_DIES_AT_START\n");
    return 1;
  }
  if (!singbox) {
    if (const std::string why = fakecore::mihomoRefusal(text.str()); !why.empty()) {
      std::fprintf(stderr, "time=\"2025-01-01T00:00:00Z\" level=fatal msg=%s\n",
                   logfmt("Parse config error: " + why).c_str());
      return 1;
    }
  }
  Profile profile;
  try {
    singbox ? readSingbox(text.str(), profile) : readMihomo(text.str(), profile);
    if (!singbox) readOwnGlobal(text.str(), profile);
  } catch (const Json::exception& e) {
    std::fprintf(stderr, "fake-core: bad profile: %s\n", e.what());
    return 1;
  }

  std::printf("fake-core %s: loaded profile %s\n", singbox ? "sing-box" : "mihomo", profilePath.c_str());
  std::printf("fake-core: %zu proxies\r\n", profile.proxies.size());
  std::fflush(stdout);
  std::fprintf(stderr, "fake-core: controller at %s\n", profile.controller.c_str());

  if (long ms = envInt("FAKE_CORE_EXIT_AFTER_MS", -1); ms >= 0) {
    int code = static_cast<int>(envInt("FAKE_CORE_EXIT_CODE", 0));
    std::thread([ms, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::fprintf(stderr, "fake-core: exiting with %d\n", code);
      std::_Exit(code);
    }).detach();
  }
  if (text.str().find("FAKE_CORE_DIES_LATER") != std::string::npos) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(envInt("FAKE_CORE_DIES_LATER_MS", 1000)));
      std::fprintf(stderr, "fake-core: fatal: the profile carries FAKE_CORE_DIES_LATER\n");
      std::_Exit(1);
    }).detach();
  }
  if (long ms = envInt("FAKE_CORE_START_DELAY_MS", 0); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (text.str().find("FAKE_CORE_NEVER_ANSWERS") != std::string::npos) {
    std::fprintf(stderr, "fake-core: the profile carries FAKE_CORE_NEVER_ANSWERS: no controller\n");
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  Core core;
  core.secret = profile.secret;
  // mihomo reports its mode in lower case and starts in rule mode; sing-box
  // starts in its default mode, "Rule" unless the profile names another.
  core.mode = singbox ? (profile.mode.empty() ? "Rule" : profile.mode) : (profile.mode.empty() ? "rule" : profile.mode);
  if (!singbox)
    std::transform(core.mode.begin(), core.mode.end(), core.mode.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  core.recordPath = envOr("FAKE_CORE_RECORD");
  build(core, profile);
  httplib::Server srv;
  // Like the real cores (Go sets TCP_NODELAY): kept-alive clients must not
  // wait for a delayed ACK between the header and body writes.
  srv.set_tcp_nodelay(true);
  // Like the real cores (Go's listeners set SO_REUSEADDR only): a port some
  // other core listens on is refused at once. With cpp-httplib's default
  // SO_REUSEPORT two cores would share it silently and the kernel would
  // split the agent's requests between them.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  serve(core, srv);
  // Only loopback: the host part of the address is not used.
  std::string addr = profile.controller;
  if (addr.starts_with("http://")) addr = addr.substr(7);
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  if (port <= 0 || !srv.bind_to_port("127.0.0.1", port)) {
    std::fprintf(stderr, "fake-core: cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  std::fprintf(stderr, "fake-core: serving on 127.0.0.1:%d\n", port);
  srv.listen_after_bind();
  return 0;
}
