// fake-provider: a stand-in for the provisioning service (pairing,
// subscriptions and the update mirror) in tests and demos.
//
// Usage:
//   fake-provider --port N [--cert FILE --key FILE] [--ota-file PATH]
//                 [--ota-arch NAME] [--ota-hash HEX] [--ota-pad-to BYTES]
//                 [--base-url URL] [--record FILE] [--fixtures DIR]
//                 [--redirect-to URL] [--mirror-dir DIR]
//
//   --port N          listen on 127.0.0.1:N (0 picks a free port)
//   --cert/--key      serve HTTPS with this certificate and key (PEM)
//   --ota-file PATH   the program file served under /router-bin/
//   --ota-arch NAME   architecture of the served asset (default: this build's)
//   --ota-hash HEX    hash listed in SHA256SUMS instead of the file's own
//   --ota-pad-to N    serve the file padded with zero bytes to N bytes (the
//                     listed hash stays the unpadded file's)
//   --ota-version V   release version named in SHA256SUMS (default: one
//                     newer than this build's)
//   --ota-date D      release date named in SHA256SUMS, YYYY-MM-DDTHH:MM:SSZ
//                     (default: now); "none" leaves version and date out
//   --sign-key PEM    sign SHA256SUMS with this ECDSA P-256 key (openssl) and
//                     serve the signature as SHA256SUMS.sig
//   --mirror-dir DIR  serve /router-bin/NAME from the file DIR/NAME as it is
//                     (a release folder: SHA256SUMS, SHA256SUMS.sig, the
//                     programs); the --ota-* options are then not used
//   --base-url URL    base of the sub_url handed out by pairing (default:
//                     this service's own scheme://127.0.0.1:port)
//   --record FILE     append "METHOD PATH BODY" per request (body newlines as \n)
//   --fixtures DIR    folder of mihomo_profile.yaml and sing-box_profile.json
//                     (default: tests/fixtures/subscription of the source tree),
//                     read afresh for every download, so a test may change them
//   --userinfo-file FILE  send the file's first line as the
//                     "subscription-userinfo" header of every profile (read
//                     afresh for every download; no file, no header)
//   --redirect-to URL answer every request with 302 to URL followed by the
//                     request's path and query (a mirror or CDN sending its
//                     clients elsewhere)
//
// Prints "fake-provider listening on <url>" on stdout once ready and serves
// until killed.
//
// Routes:
//   POST /api/router/pair  by the "code" of the JSON body:
//     "482915", "123456"  200 {"ok":true,"sub_url":"<base>/s/demo/router","account_label":"demo@kelvanor"}
//     "404404"            404 with a plain-text body
//     "500500"            500 {"ok":false,"sub_url":"<base>/s/demo/router",...} (a success for the agent)
//     anything else       400 {"ok":false,"error":"Код не найден или истёк"}
//   GET .../router, .../clash, .../router-vless   the mihomo fixture profile
//   GET .../router-singbox                          the sing-box fixture profile
//     with failure knobs in the path: "/missing/" 404, "/html/" a 200 HTML
//     page, "/short/" a 200 body of 100 bytes (sing-box: 60), "/huge/" a
//     200 profile of 5 MiB
//   GET /router-bin/SHA256SUMS, /router-bin/SHA256SUMS.sig (with --sign-key),
//     /router-bin/kelvanor-router-linux-<arch> (with --mirror-dir: any file of
//     that folder)
//   anything else: 404 "404 page not found"
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "core/crypto.h"
#include "core/json_util.h"
#include "core/platform.h"

namespace {

using kv::Json;

struct Options {
  int port = -1;
  std::string cert, key, otaFile, otaArch = kv::kArch, otaHash, baseURL, record, redirectTo, mirrorDir;
  std::string userinfoFile;
  std::string otaVersion, otaDate, signKey;
  size_t otaPadTo = 0;
  std::string fixtures = KV_FIXTURES_DIR "/subscription";
};

std::string readFile(const std::string& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  ok = static_cast<bool>(in);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256Hex(const std::string& data) { return kv::crypto::sha256Hex(data); }

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Provider {
 public:
  Provider(Options o, std::string base, std::string mihomo, std::string singbox)
      : opt_(std::move(o)), base_(std::move(base)), mihomo_(std::move(mihomo)), singbox_(std::move(singbox)) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (!opt_.redirectTo.empty()) {
      res.status = 302;
      res.set_header("Location", opt_.redirectTo + req.target);
      return;
    }
    if (req.path == "/api/router/pair") {
      if (req.method == "POST") return pair(req, res);
    } else if (req.method == "GET" || req.method == "HEAD") {
      if (req.path.starts_with("/router-bin/")) return mirror(req.path.substr(12), res);
      if (endsWith(req.path, "/router-singbox"))
        return profile(req.path, fresh("sing-box_profile.json", singbox_), true, res);
      if (endsWith(req.path, "/router") || endsWith(req.path, "/clash") || endsWith(req.path, "/router-vless")) {
        return profile(req.path, fresh("mihomo_profile.yaml", mihomo_), false, res);
      }
    }
    notFound(res);
  }

 private:
  static void notFound(httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  }

  // The fixture as it is now; the copy read at start while it cannot be read.
  std::string fresh(const std::string& name, const std::string& atStart) const {
    bool ok = false;
    std::string now = readFile(opt_.fixtures + "/" + name, ok);
    return ok ? now : atStart;
  }

  void record(const httplib::Request& req) {
    if (opt_.record.empty()) return;
    std::string body;
    for (char c : req.body) body += c == '\n' ? std::string("\\n") : std::string(1, c);
    std::lock_guard lock(mu_);
    std::ofstream out(opt_.record, std::ios::app | std::ios::binary);
    out << req.method << ' ' << req.path << ' ' << body << '\n';
  }

  void pair(const httplib::Request& req, httplib::Response& res) {
    std::string code;
    auto doc = kv::parseJSON(req.body);
    if (doc && doc->is_object() && doc->contains("code") && (*doc)["code"].is_string()) code = (*doc)["code"];
    const std::string subURL = base_ + "/s/demo/router";
    auto reply = [&](int status, const Json& body) {
      res.status = status;
      res.set_content(kv::encodeJSON(body), "application/json; charset=utf-8");
    };
    if (code == "482915" || code == "123456") {
      reply(200, Json{{"ok", true}, {"sub_url", subURL}, {"account_label", "demo@kelvanor"}});
    } else if (code == "404404") {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    } else if (code == "500500") {
      reply(500, Json{{"ok", false}, {"sub_url", subURL}, {"account_label", "demo@kelvanor"}});
    } else {
      reply(400, Json{{"ok", false}, {"error", "Код не найден или истёк"}});
    }
  }

  void profile(const std::string& path, const std::string& body, bool singbox, httplib::Response& res) {
    const char* type = singbox ? "application/json" : "text/yaml; charset=utf-8";
    if (!opt_.userinfoFile.empty()) {
      bool ok = false;
      std::string info = readFile(opt_.userinfoFile, ok);
      info = info.substr(0, info.find('\n'));
      if (ok) res.set_header("subscription-userinfo", info);
    }
    if (path.find("/missing/") != std::string::npos) return notFound(res);
    if (path.find("/html/") != std::string::npos) {
      std::string page = "<!DOCTYPE html>\n<html><head><title>Вход</title></head><body>\n";
      while (page.size() < 5 * 1024) page += "<p>Пожалуйста, войдите в личный кабинет, чтобы продолжить.</p>\n";
      page += "</body></html>\n";
      res.set_content(page, "text/html; charset=utf-8");
      return;
    }
    if (path.find("/short/") != std::string::npos) {
      res.set_content(body.substr(0, singbox ? 60 : 100), type);
      return;
    }
    if (path.find("/huge/") != std::string::npos) {
      res.set_content(huge(body, singbox), type);
      return;
    }
    res.set_content(body, type);
  }

  // A valid profile of at least 5 MiB: comment lines after the YAML, or a
  // long padding member ahead of the JSON object's own members.
  static std::string huge(const std::string& body, bool singbox) {
    constexpr size_t kSize = 5u << 20;
    if (!singbox) {
      std::string out = body;
      const std::string line = "# padding line to make the profile large ................................\n";
      while (out.size() < kSize) out += line;
      return out;
    }
    size_t brace = body.find('{');
    std::string pad(kSize, 'x');
    return body.substr(0, brace + 1) + "\"x_padding\": \"" + pad + "\"," + body.substr(brace + 1);
  }

  void mirror(const std::string& name, httplib::Response& res) {
    if (!opt_.mirrorDir.empty()) {
      bool ok = false;
      std::string file;
      if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
        file = readFile(opt_.mirrorDir + "/" + name, ok);
      }
      if (!ok) return notFound(res);
      res.set_content(file, "application/octet-stream");
      return;
    }
    const std::string asset = "kelvanor-router-linux-" + opt_.otaArch;
    bool ok = false;
    std::string file = opt_.otaFile.empty() ? std::string() : readFile(opt_.otaFile, ok);
    if (!ok || (name != "SHA256SUMS" && name != "SHA256SUMS.sig" && name != asset)) return notFound(res);
    if (name == "SHA256SUMS" || name == "SHA256SUMS.sig") {
      const std::string sums = checksumList(file, asset);
      if (name == "SHA256SUMS") return res.set_content(sums, "text/plain; charset=utf-8");
      if (opt_.signKey.empty()) return notFound(res);
      return res.set_content(sign(sums), "application/octet-stream");
    }
    if (file.size() < opt_.otaPadTo) file.resize(opt_.otaPadTo, '\0');
    res.set_content(file, "application/octet-stream");
  }

  // SHA256SUMS as a release writes it: the version and date lines, then the hashes.
  std::string checksumList(const std::string& file, const std::string& asset) const {
    std::string sums;
    if (opt_.otaDate != "none") {
      std::string version = opt_.otaVersion;
      if (version.empty()) {
        version = kv::kAgentVersion;
        size_t dot = version.rfind('.');
        version = version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + 1);
      }
      sums += "# version " + version + "\n# date " + opt_.otaDate + "\n# expires 2099-12-31\n";
    }
    const std::string hash = opt_.otaHash.empty() ? sha256Hex(file) : opt_.otaHash;
    sums += sha256Hex("other build") + "  kelvanor-router-linux-mips\n";
    sums += hash + "  " + asset + "\n";
    sums += sha256Hex("signature") + "  " + asset + ".sig\n";
    return sums;
  }

  // The list's signature, as a release makes it (openssl dgst -sha256 -sign).
  std::string sign(const std::string& sums) {
    std::lock_guard lock(mu_);
    const std::string path = std::filesystem::temp_directory_path() / ("fake-provider-" + std::to_string(::getpid()));
    { std::ofstream(path, std::ios::binary) << sums; }
    const std::string cmd = "openssl dgst -sha256 -sign '" + opt_.signKey + "' -out '" + path + ".sig' '" + path + "'";
    bool ok = false;
    std::string sig = std::system(cmd.c_str()) == 0 ? readFile(path + ".sig", ok) : std::string();
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".sig");
    return sig;
  }

  Options opt_;
  std::string base_, mihomo_, singbox_;
  std::mutex mu_;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "fake-provider: " << why << "\n"
            << "usage: fake-provider --port N [--cert FILE --key FILE] [--ota-file PATH] [--ota-arch NAME]\n"
            << "       [--ota-hash HEX] [--ota-pad-to BYTES] [--base-url URL] [--record FILE] [--fixtures DIR]\n"
            << "       [--redirect-to URL] [--mirror-dir DIR] [--ota-version V] [--ota-date D] [--sign-key PEM]\n"
            << "       [--userinfo-file FILE]\n";
  std::exit(2);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage("missing value for " + a);
    std::string v = argv[++i];
    try {
      if (a == "--port")
        o.port = std::stoi(v);
      else if (a == "--cert")
        o.cert = v;
      else if (a == "--key")
        o.key = v;
      else if (a == "--ota-file")
        o.otaFile = v;
      else if (a == "--ota-arch")
        o.otaArch = v;
      else if (a == "--ota-hash")
        o.otaHash = v;
      else if (a == "--ota-pad-to")
        o.otaPadTo = std::stoull(v);
      else if (a == "--base-url")
        o.baseURL = v;
      else if (a == "--record")
        o.record = v;
      else if (a == "--fixtures")
        o.fixtures = v;
      else if (a == "--redirect-to")
        o.redirectTo = v;
      else if (a == "--mirror-dir")
        o.mirrorDir = v;
      else if (a == "--ota-version")
        o.otaVersion = v;
      else if (a == "--ota-date")
        o.otaDate = v;
      else if (a == "--sign-key")
        o.signKey = v;
      else if (a == "--userinfo-file")
        o.userinfoFile = v;
      else
        usage("unknown option " + a);
    } catch (const std::exception&) {
      usage("bad value for " + a + ": " + v);
    }
  }
  if (o.otaDate.empty()) {
    // Now, fixed at start-up: the list and its signature stay one text.
    char buf[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
    o.otaDate = buf;
  }
  if (o.port < 0 || o.port > 65535) usage("--port is required");
  if (o.cert.empty() != o.key.empty()) usage("--cert and --key go together");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  bool okM = false, okS = false;
  std::string mihomo = readFile(opt.fixtures + "/mihomo_profile.yaml", okM);
  std::string singbox = readFile(opt.fixtures + "/sing-box_profile.json", okS);
  if (!okM || !okS) usage("cannot read the profiles in " + opt.fixtures);

  const bool tls = !opt.cert.empty();
  std::unique_ptr<httplib::Server> server;
  if (tls) {
    server = std::make_unique<httplib::SSLServer>(opt.cert.c_str(), opt.key.c_str());
  } else {
    server = std::make_unique<httplib::Server>();
  }
  if (!server->is_valid()) usage("cannot load the certificate or key");

  int port = opt.port;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "fake-provider: cannot listen on 127.0.0.1:" << opt.port << "\n";
    return 1;
  }
  const std::string self = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  std::string base = opt.baseURL.empty() ? self : opt.baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();

  Provider provider(opt, base, std::move(mihomo), std::move(singbox));
  auto h = [&provider](const httplib::Request& req, httplib::Response& res) { provider.handle(req, res); };
  server->Get(".*", h).Post(".*", h).Put(".*", h).Patch(".*", h).Delete(".*", h).Options(".*", h);

  std::cout << "fake-provider listening on " << self << std::endl;
  return server->listen_after_bind() ? 0 : 1;
}
