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
//   FAKE_SINGBOX_VERSION=1.X.Y  "sing-box version" answers this release (1.10.7
//                               when unset), and the check and the run read the
//                               profile as that release does
//                               (support/singbox_model.h): refused, fatal
//                               without its ENABLE_DEPRECATED_ variable, or dead
//                               at start for a missing rule set
// As sing-box does, "-D DIR" changes into DIR before the profile is read; the
// mode list is default_mode plus the rules' clash_mode values, and a PATCH
// /configs to another mode is answered 204 and ignored.
// Files, as the real cores write them when they start (the home is the
// "-d" / "-D" folder; sing-box changes into it first, so a relative profile
// path is found there too):
//   mihomo: every "http" provider of rule-providers / proxy-providers
//           (block style) is downloaded to its path (relative to the home;
//           without one to home/rules/<hash> or home/proxies/<hash>);
//   sing-box: log.output gets the log, experimental.cache_file.path the
//           cache (when enabled), route.geoip / route.geosite their
//           download (default geoip.db / geosite.db).
//   Each file written holds "written by fake-core" and what it is.
// mihomo profiles are read as mihomo reads them (mihomo_reading.h): the check
// and the start refuse a repeated top-level key, rules that are no list of
// texts and a rule naming a proxy or group that does not exist.
//   FAKE_CORE_RELOADS_FILE=<file>  append "reload PATH" per profile taken in
//                               place by PUT /configs
//   FAKE_CORE_EXIT_IP=<ip>      serve the profile's top-level mixed-port (or
//                               port) as the proxy, answering every request
//                               as the IP-check service would answer from
//                               the VPN's exit: {"status":"success","query":IP}
//   FAKE_CORE_TRAFFIC_MS        the interval of the /traffic stream's lines
//                               (default 1000, as the real cores)
// GET /traffic streams {"up":N,"down":M} lines (N = 1000 * the line's number
// from 1, M = 2 * N) until the client goes. PUT /configs?force=true
// {"path": ABS} reads that profile again in this process (mihomo's reload in
// place): a relative path, an unreadable file or one carrying any FAKE_CORE_DIES_*
// or NEVER_ANSWERS marker (or FAKE_CORE_RELOAD_REFUSES, which a start takes)
// is refused with 400 {"message": ...}, as mihomo refuses a profile its
// parser rejects, and keeps its profile. A profile taken in place that carries
//   FAKE_CORE_RELOAD_TUN_FAILS  is answered 204 after an error line of the
//                               apply, as mihomo logs a TUN it could not open
//   FAKE_CORE_RELOAD_DIES       is answered 204, then the core exits with 1
//                               after FAKE_CORE_DIES_LATER_MS (default 1000)
// (a start takes both).
// Markers anywhere in the profile (a comment, a tag):
//   FAKE_CORE_CHECK_REFUSES     the check refuses the profile
//   FAKE_CORE_GEODATA_UNREACHABLE  the mihomo check fails on a geodata download
//   FAKE_CORE_DIES_AT_START     exits with 1 right after reading it
//   FAKE_CORE_DIES_LATER        serves for a second (FAKE_CORE_DIES_LATER_MS), then exits with 1
//   FAKE_CORE_NEVER_ANSWERS     runs but never opens its controller
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json_util.h"
#include "mihomo_reading.h"
#include "support/singbox_model.h"

namespace {

using kv::Json;

struct Profile {
  std::string controller = "127.0.0.1:9090";
  std::string secret;
  int proxyPort = 0;
  std::vector<std::string> proxies;
  std::vector<std::string> modes;  // sing-box: the modes PATCH /configs may switch to
  std::string mode;                // the mode it starts in: mihomo "mode:", sing-box clash_api.default_mode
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
      if (line.starts_with("mixed-port:")) p.proxyPort = std::atoi(unquote(line.substr(11)).c_str());
      if (line.starts_with("port:") && p.proxyPort == 0) p.proxyPort = std::atoi(unquote(line.substr(5)).c_str());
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
  p.modes = kvtest::singbox::modeList(*doc);
  if (!doc->contains("outbounds") || !(*doc)["outbounds"].is_array()) return;
  for (const auto& ob : (*doc)["outbounds"]) {
    std::string type = ob.value("type", "");
    if (type == "direct" || type == "dns" || type == "selector" || type == "block") continue;
    if (ob.contains("tag")) p.proxies.push_back(ob["tag"].get<std::string>());
  }
}

constexpr const char* kWrittenMark = "written by fake-core";

// Writes (appends) a file at `path` as the core would, with its folders.
void writeAsCore(const std::string& path, const std::string& what) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::app) << kWrittenMark << ": " << what << '\n';
}

// mihomo's C.Path.Resolve: a relative path joined to the home, cleaned.
std::string resolveInHome(const std::string& home, const std::string& path) {
  std::filesystem::path p(path);
  if (p.is_absolute()) return path;
  return (std::filesystem::path(home) / p).lexically_normal().string();
}

// The http providers of a block-style mihomo profile, downloaded at start.
void downloadMihomoProviders(const std::string& text, const std::string& home) {
  struct Provider {
    std::string kind, name, type, url, path;
  };
  std::vector<Provider> found;
  std::istringstream in(text);
  std::string line, section;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (indent == 0) {
      section = line.starts_with("rule-providers:") ? "rules" : line.starts_with("proxy-providers:") ? "proxies" : "";
      continue;
    }
    if (section.empty()) continue;
    const std::string t = trim(line);
    const size_t colon = t.find(':');
    if (colon == std::string::npos) continue;
    if (indent == 2) {
      found.push_back({section, unquote(t.substr(0, colon)), "", "", ""});
    } else if (indent == 4 && !found.empty()) {
      const std::string key = t.substr(0, colon), value = unquote(t.substr(colon + 1));
      if (key == "type") found.back().type = value;
      if (key == "url") found.back().url = value;
      if (key == "path") found.back().path = value;
    }
  }
  for (const Provider& p : found) {
    if (p.type != "http") continue;
    const std::string path = p.path.empty()
                                 ? home + "/" + p.kind + "/" + std::to_string(std::hash<std::string>{}(p.url))
                                 : resolveInHome(home, p.path);
    writeAsCore(path, "provider " + p.name + " from " + p.url);
  }
}

// sing-box's files at start, relative to its working folder (the home).
void writeSingboxFiles(const Json& doc) {
  if (!doc.is_object()) return;
  auto member = [](const Json& obj, const char* key) {
    return obj.is_object() && obj.contains(key) ? obj[key] : Json();
  };
  auto text = [&](const Json& obj, const char* key) {
    const Json v = member(obj, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  if (std::string out = text(member(doc, "log"), "output"); !out.empty()) writeAsCore(out, "log");
  const Json cache = member(member(doc, "experimental"), "cache_file");
  if (member(cache, "enabled") == Json(true)) {
    std::string path = text(cache, "path");
    writeAsCore(path.empty() ? "cache.db" : path, "cache");
  }
  const Json route = member(doc, "route");
  for (const char* geo : {"geoip", "geosite"}) {
    const Json g = member(route, geo);
    if (!g.is_object()) continue;
    std::string path = text(g, "path");
    writeAsCore(path.empty() ? std::string(geo) + ".db" : path, std::string(geo) + " from " + text(g, "download_url"));
  }
}

// The controller's view: groups and proxies by name, guarded by mu.
struct Core {
  std::mutex mu;
  std::string secret;
  std::string mode;                // as GET /configs reports it
  std::vector<std::string> modes;  // empty: mihomo's fixed three
  std::map<std::string, Json> entries;
  std::string recordPath;
  std::string profilePath;  // the one it was started with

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

  srv.Patch("/configs", [&core](const httplib::Request& req, httplib::Response& res) {
    auto body = kv::parseJSON(req.body);
    std::string mode;
    if (body && body->is_object() && body->contains("mode") && (*body)["mode"].is_string()) {
      mode = (*body)["mode"].get<std::string>();
    }
    auto lower = [](std::string m) {
      std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::tolower(c); });
      return m;
    };
    std::lock_guard lock(core.mu);
    if (!core.modes.empty()) {
      // sing-box: 204 whatever the mode; only one of the list is taken.
      for (const std::string& m : core.modes) {
        if (envOr("FAKE_CORE_IGNORES_MODE") == "1") break;
        if (lower(m) == lower(mode)) core.mode = m;
      }
      res.status = 204;
      return;
    }
    mode = lower(mode);
    if (mode != "rule" && mode != "global" && mode != "direct") return message(res, 400, "Body invalid");
    res.status = 204;
    if (envOr("FAKE_CORE_IGNORES_MODE") == "1") return;  // answered, and kept as it was
    core.mode = mode;
  });

  srv.Get("/configs", [&core](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(core.mu);
    reply(res, 200, {{"mode", core.mode}});
  });

  srv.Put("/configs", [&core](const httplib::Request& req, httplib::Response& res) {
    auto body = kv::parseJSON(req.body);
    if (!body || !body->is_object()) return message(res, 400, "Body invalid");
    std::string path = body->contains("path") && (*body)["path"].is_string() ? (*body)["path"].get<std::string>() : "";
    if (path.empty()) path = core.profilePath;
    if (!path.starts_with("/")) return message(res, 400, "path is not a absolute path");
    std::ifstream in(path, std::ios::binary);
    if (!in) return message(res, 400, "open " + path + ": no such file or directory");
    std::stringstream text;
    text << in.rdbuf();
    for (const char* marker :
         {"FAKE_CORE_DIES_AT_START", "FAKE_CORE_DIES_LATER", "FAKE_CORE_NEVER_ANSWERS", "FAKE_CORE_RELOAD_REFUSES"}) {
      if (text.str().find(marker) != std::string::npos) {
        return message(res, 400, std::string("fake-core: the profile carries ") + marker);
      }
    }
    if (text.str().find("FAKE_CORE_RELOAD_TUN_FAILS") != std::string::npos) {
      std::fprintf(stdout,
                   "time=\"2026-01-01T00:00:00.000000000Z\" level=error msg=\"Start TUN listening error: "
                   "configure tun interface: operation not permitted\"\n");
      std::fflush(stdout);
    }
    if (text.str().find("FAKE_CORE_RELOAD_DIES") != std::string::npos) {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(envInt("FAKE_CORE_DIES_LATER_MS", 1000)));
        std::fprintf(stderr, "fake-core: fatal: the reloaded profile carries FAKE_CORE_RELOAD_DIES\n");
        std::_Exit(1);
      }).detach();
    }
    Profile profile;
    readMihomo(text.str(), profile);
    readOwnGlobal(text.str(), profile);
    {
      std::lock_guard lock(core.mu);
      core.entries.clear();
      build(core, profile);
      // mihomo takes the mode the reloaded profile names.
      if (!profile.mode.empty()) {
        core.mode = profile.mode;
        std::transform(core.mode.begin(), core.mode.end(), core.mode.begin(),
                       [](unsigned char c) { return std::tolower(c); });
      }
      if (std::string reloads = envOr("FAKE_CORE_RELOADS_FILE"); !reloads.empty()) {
        std::ofstream(reloads, std::ios::app) << "reload " << path << '\n';
      }
    }
    res.status = 204;
  });

  srv.Get("/traffic", [](const httplib::Request&, httplib::Response& res) {
    const long every = envInt("FAKE_CORE_TRAFFIC_MS", 1000);
    auto lines = std::make_shared<long>(0);
    res.set_chunked_content_provider("application/json", [every, lines](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(every));
      const long n = ++*lines;
      const std::string line = "{\"up\":" + std::to_string(1000 * n) + ",\"down\":" + std::to_string(2000 * n) + "}\n";
      return sink.write(line.data(), line.size());
    });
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

// The release the fake plays, from FAKE_SINGBOX_VERSION; the model's minor
// number, or -1 when no release is set (then profiles are not modelled).
int singboxMinor() {
  std::string v = envOr("FAKE_SINGBOX_VERSION");
  if (v.size() < 3 || !v.starts_with("1.")) return -1;
  return std::atoi(v.c_str() + 2);
}

std::set<std::string> deprecatedSwitches() {
  std::set<std::string> on;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.starts_with("ENABLE_DEPRECATED_") && entry.ends_with("=true"))
      on.insert(entry.substr(0, entry.find('=')));
  }
  return on;
}

// The modelled release's verdict on the profile: 0 to go on, else the exit status.
int modelVerdict(const std::string& text, bool starting) {
  const int minor = singboxMinor();
  if (minor < 0) return 0;
  auto doc = kv::parseJSON(text);
  if (!doc) {
    std::fprintf(stderr, "FATAL[0000] decode config: %s\n", doc.error().text.c_str());
    return 1;
  }
  kvtest::singbox::Reader reader(minor, deprecatedSwitches());
  auto outcome = starting ? reader.start(*doc) : reader.read(*doc);
  for (const std::string& w : outcome.warnings) std::fprintf(stderr, "WARN[0000] %s\n", w.c_str());
  if (outcome.ok()) return 0;
  std::fprintf(stderr, "\x1b[31mFATAL\x1b[0m[0000] %s\n", outcome.reason.c_str());
  return 1;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "version") {
    std::printf("sing-box version %s\n\nEnvironment: go1.22.0 linux/amd64\nCGO: disabled\n",
                envOr("FAKE_SINGBOX_VERSION", "1.10.7").c_str());
    return 0;
  }
  if (args.size() == 1 && args[0] == "-v") {
    std::printf("Mihomo Meta v1.19.0 linux amd64 with go1.22.0 unknown time\n");
    return 0;
  }
  const bool singboxCheck = !args.empty() && args[0] == "check";
  const bool checking = singboxCheck || std::find(args.begin(), args.end(), "-t") != args.end();
  recordRun(checking ? "check" : "run", args);
  if (!checking) recordArgs(argc, argv);
  bool singbox = !args.empty() && (args[0] == "run" || singboxCheck);
  std::string profilePath, home;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == (singbox ? "-c" : "-f")) profilePath = args[i + 1];
    if (args[i] == (singbox ? "-D" : "-d")) home = args[i + 1];
  }
  if (singbox && !home.empty()) {
    // As sing-box does before it reads anything.
    std::error_code ec;
    std::filesystem::create_directories(home, ec);
    if (::chdir(home.c_str()) != 0) {
      std::fprintf(stderr, "fake-core: chdir %s: %s\n", home.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (profilePath.empty()) {
    std::fprintf(stderr, "usage: fake-core -d DIR -f PROFILE | fake-core run -D DIR -c PROFILE\n");
    return 2;
  }
  // sing-box changes into -D before it reads -c: a relative -c is read from there.
  for (size_t i = 0; singbox && i + 1 < args.size(); ++i) {
    if (args[i] != "-D") continue;
    ::mkdir(args[i + 1].c_str(), 0755);
    if (::chdir(args[i + 1].c_str()) != 0) {
      std::fprintf(stderr, "FATAL[0000] chdir %s: %s\n", args[i + 1].c_str(), std::strerror(errno));
      return 1;
    }
  }
  std::ifstream in(profilePath, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake-core: cannot read profile %s\n", profilePath.c_str());
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (singbox) {
    if (int st = modelVerdict(text.str(), !checking); st != 0) return st;
  }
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
    if (singbox) {
      if (auto doc = kv::parseJSON(text.str())) writeSingboxFiles(*doc);
    } else if (!home.empty()) {
      downloadMihomoProviders(text.str(), home);
    }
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
  core.modes = profile.modes;
  if (!profile.modes.empty()) core.mode = profile.modes.front();
  // mihomo reports its mode in lower case and starts in rule mode.
  if (!singbox) {
    core.mode = profile.mode.empty() ? "rule" : profile.mode;
    std::transform(core.mode.begin(), core.mode.end(), core.mode.begin(),
                   [](unsigned char c) { return std::tolower(c); });
  }
  core.recordPath = envOr("FAKE_CORE_RECORD");
  core.profilePath = profilePath;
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
  // The proxy port, only when asked for: the fixtures share one port number.
  httplib::Server proxy;
  std::thread proxying;
  if (std::string exitIP = envOr("FAKE_CORE_EXIT_IP"); !exitIP.empty() && profile.proxyPort > 0) {
    proxy.set_pre_routing_handler([exitIP](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"success","query":")" + exitIP + "\"}", "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    if (proxy.bind_to_port("127.0.0.1", profile.proxyPort)) {
      proxying = std::thread([&proxy] { proxy.listen_after_bind(); });
      proxying.detach();
    } else {
      std::fprintf(stderr, "fake-core: cannot listen on the proxy port %d\n", profile.proxyPort);
    }
  }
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
