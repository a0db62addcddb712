// POST /api/healthcheck: every probe side by side, each bounded, so the
// whole check ends within about ten seconds.
#include "api/health_check.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "api/refresh_schedule.h"
#include "api/server.h"
#include "core/endpoints.h"
#include "core/files.h"
#include "core/fs_root.h"
#include "core/http_client.h"
#include "core/json_util.h"
#include "core/platform.h"
#include "core/process.h"
#include "core/redact.h"
#include "core/text.h"
#include "proxy/tun_firewall.h"
#include "router/metrics.h"

namespace kv::api {

namespace {

// Seconds in a day, used for the freshness and expiry checks.
constexpr long long kDay = 24 * 3600;
// The limit for each firewall listing program run.
constexpr std::chrono::milliseconds kToolLimit{3000};

HealthItem item(const char* id, const char* status, std::string text, const char* action = "") {
  return {id, status, std::move(text), action};
}

// Accepts only the "YYYY-MM-DDTHH:MM:SSZ" form that activation writes, read as UTC by timegm.
// Anything shorter or unparsable gives -1, which judgeSubscription treats as never updated.
long long parseUTCSeconds(const std::string& s) {
  std::tm t{};
  if (s.size() < 20 || ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t) == nullptr) return -1;
  return static_cast<long long>(::timegm(&t));
}

// Decimal gigabytes: 2500000000 bytes prints "2.5 ГБ".
std::string gigabytes(long long bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ГБ", static_cast<double>(bytes) / 1e9);
  return buf;
}

constexpr std::chrono::milliseconds kResolveLimit{4000};

// The provider's host answers a TCP connection: its name resolves within
// 4 s and a connection opens within 3 s, all by `by`.
HealthItem probeInternet(std::chrono::steady_clock::time_point by) {
  const Endpoints e = endpoints();
  std::string host = e.mainHost;
  std::string port = e.scheme == "http" ? "80" : "443";
  // A host with a colon and no ']' carries its own port, so "host:8443" splits into "host" and
  // "8443". A bracketed IPv6 address is left whole.
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.empty()) {
    return item("internet", "fault", "Роутер не может найти адрес сервера провайдера: проверьте интернет и DNS");
  }
  auto found = resolveWithin(host, port, kResolveLimit);
  if (!found) {
    if (found.error().kind == ErrorKind::Timeout) {
      return item("internet", "fault",
                  "DNS не ответил вовремя: адрес сервера провайдера не найден за 4 с, проверьте интернет и DNS");
    }
    return item("internet", "fault", "Роутер не может найти адрес сервера провайдера: проверьте интернет и DNS");
  }
  bool connected = false;
  for (const ResolvedAddress& a : *found) {
    // Addresses are tried in resolver order until one connects or the shared deadline passes.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
    if (left.count() <= 0 || connected) break;
    int fd = ::socket(a.family, a.socktype | SOCK_CLOEXEC, a.protocol);
    if (fd < 0) continue;
    // On Linux SO_SNDTIMEO also bounds a blocking connect. The limit is the smaller of 3 s and the
    // time left, so 1250 ms left gives timeval {1, 250000}.
    const long ms = std::min<long>(3000, static_cast<long>(left.count()));
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0;
    ::close(fd);
  }
  if (!connected) return item("internet", "fault", "Сервер провайдера не отвечает: у роутера нет доступа в интернет");
  return item("internet", "ok", "Роутер выходит в интернет напрямую");
}

// A path holding '/' is checked for execute permission. A bare name is looked up through lookPath
// instead.
HealthItem probeCore(const MihomoManager& m, bool enabled) {
  const bool hasProgram = m.BinaryPath.find('/') != std::string::npos ? ::access(m.BinaryPath.c_str(), X_OK) == 0
                                                                      : proc::lookPath(m.BinaryPath).has_value();
  if (!hasProgram) return item("core", "fault", "Программа ядра не найдена: " + m.BinaryPath);
  if (m.CoreRunning()) return item("core", "ok", "Ядро запущено");
  if (!enabled) return item("core", "warning", "Ядро не запущено: VPN выключен");
  return item("core", "fault", "Ядро не запущено", "restart_core");
}

HealthItem probeController(const MihomoManager& m, bool enabled) {
  if (m.IsRunning()) return item("controller", "ok", "Контроллер ядра отвечает");
  if (!enabled) return item("controller", "warning", "Контроллер ядра не отвечает: VPN выключен");
  return item("controller", "fault", "Контроллер ядра не отвечает", "restart_core");
}

// The sysfs flags file is hex, and bit 0x1 is IFF_UP. A missing device directory means the tunnel
// was never created.
HealthItem probeTun(bool enabled) {
  const std::string dev = sysPath(std::string("/sys/class/net/") + kTunDevice);
  auto flags = readFile(dev + "/flags");
  if (!flags) {
    if (!enabled) return item("tun", "warning", "Туннель kv-tun не создан: VPN выключен");
    return item("tun", "fault", "Туннель kv-tun не создан", "restart_core");
  }
  const long value = std::strtol(flags->c_str(), nullptr, 16);
  if ((value & 0x1) == 0) return item("tun", "fault", "Туннель kv-tun выключен", "restart_core");
  return item("tun", "ok", "Туннель kv-tun поднят");
}

// The accepts for kv-tun: the package's fw4 include files, or the rules in
// nft's or iptables' listing.
HealthItem probeFirewall() {
  // Both fw4 include files suffice. Otherwise the nft listing, then the iptables one, must mention
  // the tunnel device. A tool that is not installed or fails is skipped.
  if (pathExists(sysPath(fw4IncludeFile("input"))) && pathExists(sysPath(fw4IncludeFile("forward")))) {
    return item("firewall", "ok", "Правила брандмауэра для kv-tun на месте");
  }
  const std::vector<std::vector<std::string>> listings = {{"nft", "list", "chain", "inet", "fw4", "input"},
                                                          {"iptables", "-S", "INPUT"}};
  for (const auto& argv : listings) {
    auto program = proc::lookPath(argv[0]);
    if (!program) continue;
    std::vector<std::string> run = argv;
    run[0] = *program;
    proc::BoundedRun listed = proc::runCombinedWithin(run, {}, kToolLimit);
    if (listed.status && listed.output.find(kTunDevice) != std::string::npos) {
      return item("firewall", "ok", "Правила брандмауэра для kv-tun на месте");
    }
  }
  return item("firewall", "fault", "В брандмауэре нет правил для kv-tun: трафик устройств не пройдёт через VPN",
              "restart_core");
}

// Takes the smallest positive delay; zero means no answer. Delays {a: 0, b: 120, c: 80} give 80. A
// failed ping leaves best at 0, which counts as a fault.
HealthItem probeLatency(const MihomoManager& m) {
  auto group = m.GetMainProxies();
  if (!group) return item("latency", "fault", "Не удалось получить список серверов от ядра", "restart_core");
  auto delays = m.PingGroup(group->Group);
  long long best = 0;
  if (delays) {
    for (const auto& [name, ms] : *delays) {
      if (ms > 0 && (best == 0 || ms < best)) best = ms;
    }
  }
  if (best == 0) return item("latency", "fault", "Ни один сервер группы не ответил на проверку задержки", "refresh");
  return item("latency", "ok", "Серверы отвечают, лучшая задержка " + std::to_string(best) + " мс");
}

// The IP check's "query", asked through the core's proxy port and directly.
HealthItem probeVpnIP(const MihomoManager& m) {
  auto profile = readFile(m.ConfigPath);
  // Port 0, whether from no profile or no proxy inbound, means the IP check cannot go through the
  // core at all.
  const int port = profile ? profileProxyPort(*profile, m.CoreType == "singbox") : 0;
  if (port == 0) return item("vpn_ip", "warning", "В конфигурации ядра нет локального порта прокси: IP не проверен");
  http::Request direct;
  direct.url = "http://" + endpoints().ipCheckHost + "/json/?fields=status,query";
  direct.timeoutMs = 8000;
  direct.maxBody = 8192;
  direct.proxy = "";  // the router's own way out, whatever its environment says
  http::Request via = direct;
  via.proxy = "http://127.0.0.1:" + std::to_string(port);
  // Both requests run together. Index 0 goes through the core's port and index 1 goes direct,
  // matching judgeVpnIP's argument order.
  auto answers = http::performAll({via, direct});
  std::optional<std::string> ips[2];
  std::string errors[2];
  for (int i = 0; i < 2; ++i) {
    if (!answers[i]) {
      errors[i] = answers[i].error().text;
      continue;
    }
    auto doc = parseJSON(answers[i]->body);
    // An IP is taken only from a 200 reply whose "query" is a string. Anything else records the
    // HTTP status as the error.
    if (answers[i]->status == 200 && doc && doc->is_object() && doc->contains("query") && (*doc)["query"].is_string()) {
      ips[i] = (*doc)["query"].get<std::string>();
    } else {
      errors[i] = "HTTP " + std::to_string(answers[i]->status);
    }
  }
  return judgeVpnIP(ips[0], ips[1], errors[0], errors[1]);
}

HealthItem probeFlash(const std::string& dataDir) {
  struct statvfs fs {};
  if (::statvfs(dataDir.c_str(), &fs) != 0) return item("flash", "warning", "Не удалось узнать свободное место");
  // Bytes free to unprivileged writers: available blocks times fragment size.
  return judgeFlash(static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize);
}

HealthItem probeMemory() {
  auto meminfo = readFile(sysPath("/proc/meminfo"));
  if (!meminfo) return item("memory", "warning", "Не удалось прочитать /proc/meminfo");
  const MemoryFigures mem = parseMeminfo(*meminfo);
  return judgeMemory(mem.totalM, mem.usedM);
}

}  // namespace

HealthItem lateItem(const char* id, const std::string& what, std::chrono::milliseconds limit) {
  char seconds[32];
  // %g drops trailing zeros, so 3000 ms prints "3" and 2500 ms prints "2.5".
  std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(limit.count()) / 1000);
  return item(id, "warning", what + ": нет ответа вовремя, проверка не уложилась в " + seconds + " с");
}

int profileProxyPort(std::string_view profile, bool singbox) {
  if (singbox) {
    auto doc = parseJSON(profile);
    if (!doc || !doc->is_object() || !doc->contains("inbounds") || !(*doc)["inbounds"].is_array()) return 0;
    for (const auto& in : (*doc)["inbounds"]) {
      if (!in.is_object()) continue;
      const std::string type = in.value("type", "");
      if ((type == "mixed" || type == "http") && in.contains("listen_port") && in["listen_port"].is_number_integer()) {
        const int port = in["listen_port"].get<int>();
        if (port > 0 && port < 65536) return port;
      }
    }
    return 0;
  }
  int mixed = 0, plain = 0;
  size_t at = 0;
  while (at < profile.size()) {
    size_t end = profile.find('\n', at);
    if (end == std::string_view::npos) end = profile.size();
    std::string_view line = profile.substr(at, end - at);
    at = end + 1;
    for (auto [key, field] : {std::pair{std::string_view("mixed-port:"), &mixed}, {"port:", &plain}}) {
      // The check starts_with at column 0 keeps "port:" from matching inside "mixed-port:", and a
      // key already set is not overwritten.
      if (!line.starts_with(key) || *field != 0) continue;
      std::string_view v = trimSpace(line.substr(key.size()));
      // Matching quotes are stripped, so "mixed-port: '7890'" reads 7890.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      int port = 0;
      for (char c : v) {
        // A non-digit, or a value already past 65535 before another digit, gives -1, which the
        // range check rejects. Checking before multiplying keeps the int from overflowing.
        if (c < '0' || c > '9' || port > 65535) {
          port = -1;
          break;
        }
        port = port * 10 + (c - '0');
      }
      if (port > 0 && port < 65536) *field = port;
    }
  }
  return mixed != 0 ? mixed : plain;
}

// Below 1 MiB is a fault and below 4 MiB a warning. The text shows KiB, so 3145728 bytes reads
// "3072 КБ" as a warning.
HealthItem judgeFlash(unsigned long long freeBytes) {
  const std::string text = "Свободно во флеш-памяти: " + std::to_string(freeBytes / 1024) + " КБ";
  if (freeBytes < (1ull << 20)) return item("flash", "fault", text + ": настройки и обновления не запишутся");
  if (freeBytes < (4ull << 20)) return item("flash", "warning", text);
  return item("flash", "ok", text);
}

HealthItem judgeMemory(long long totalM, long long usedM) {
  const long long freeM = totalM - usedM;
  const std::string text = "Свободно памяти: " + std::to_string(freeM) + " МБ из " + std::to_string(totalM);
  // Free memory below 8 MB is a fault and below 16 MB a warning, e.g. 128 total with 115 used
  // leaves 13, a warning.
  if (freeM < 8) return item("memory", "fault", text);
  if (freeM < 16) return item("memory", "warning", text);
  return item("memory", "ok", text);
}

// Checks run from worst to mildest: no link, expired, traffic used up, under 3 days left, under 10
// % traffic left, and last staleness. Absent counters read as 0, and a 0 expire or total skips its
// checks.
HealthItem judgeSubscription(const StateData& s, long long now) {
  if (s.SubURL.empty()) return item("subscription", "fault", "Роутер не подключён к подписке");
  if (s.SubInfo) {
    const SubInfo& i = *s.SubInfo;
    const long long expire = i.expire.value_or(0);
    if (expire > 0 && expire <= now) return item("subscription", "fault", "Срок подписки истёк", "refresh");
    const long long total = i.total.value_or(0);
    const long long left = total - i.upload.value_or(0) - i.download.value_or(0);
    if (total > 0 && left <= 0) return item("subscription", "fault", "Трафик подписки израсходован", "refresh");
    if (expire > 0 && expire - now < 3 * kDay) {
      return item("subscription", "warning", "Подписка заканчивается меньше чем через 3 дня", "refresh");
    }
    // Comparing left × 10 with total avoids a division. With total 100 GB and 95 GB used, 5 × 10 =
    // 50 < 100, so a warning is given.
    if (total > 0 && left * 10 < total) {
      return item("subscription", "warning", "Осталось меньше 10 % трафика: " + gigabytes(left), "refresh");
    }
  }
  const long long updated = parseUTCSeconds(s.SubUpdatedAt);
  // A timestamp that will not parse, or one over a day old, is reported as stale.
  if (updated < 0 || now - updated > kDay) {
    return item("subscription", "warning", "Подписка не обновлялась больше суток", "refresh");
  }
  return item("subscription", "ok", "Подписка действует и обновлена " + s.SubUpdatedAt);
}

HealthItem judgeVpnIP(const std::optional<std::string>& viaVpn, const std::optional<std::string>& direct,
                      const std::string& viaError, const std::string& directError) {
  // No IP through the core is a fault whatever the direct check found. A missing direct IP only
  // weakens the check to a warning.
  if (!viaVpn) return item("vpn_ip", "fault", "Через VPN внешний IP не проверить: " + viaError, "restart_core");
  if (!direct)
    return item("vpn_ip", "warning", "Внешний IP через VPN: " + *viaVpn + "; напрямую не проверить: " + directError);
  if (*viaVpn == *direct) {
    return item("vpn_ip", "fault", "Внешний IP через VPN тот же, что напрямую (" + *direct + "): трафик идёт мимо VPN",
                "restart_core");
  }
  return item("vpn_ip", "ok", "Внешний IP через VPN: " + *viaVpn + " (напрямую: " + *direct + ")");
}

std::string healthReport(const std::vector<HealthItem>& items, const std::vector<std::string>& logs,
                         const StateData& s) {
  std::string text = "Проверка KELVANOR\n";
  for (const auto& i : items) text += "[" + i.status + "] " + i.id + ": " + i.text + "\n";
  text += "\nЖурнал ядра:\n";
  for (const auto& line : logs) text += line + "\n";
  // What identifies the account: the secret, the links, and every part of
  // their paths long enough to be a token.
  std::vector<std::string> secrets;
  if (!s.MihomoSecret.empty()) secrets.push_back(s.MihomoSecret);
  for (const std::string* link : {&s.SubURL, &s.FallbackSubURL}) {
    if (link->empty()) continue;
    secrets.push_back(*link);
    const size_t scheme = link->find("://");
    // Path and query pieces are split at '/', '?', '&', '=' and '#'. Each piece of at least 8
    // characters is masked too, so a token still shows as *** when a log quotes only part of the
    // link.
    const size_t path = link->find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (path == std::string::npos) continue;
    size_t at = path;
    while (at < link->size()) {
      size_t end = link->find_first_of("/?&=#", at + 1);
      if (end == std::string::npos) end = link->size();
      std::string part = link->substr(at + 1, end - at - 1);
      if (part.size() >= 8) secrets.push_back(part);
      at = end;
    }
  }
  // Longest first, so a whole link is masked before its pieces would break it up.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    // The next search starts 3 bytes on, past the inserted "***".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return redactURLs(text);
}

void Server::handleHealthCheck(const Request& req, Response& res) {
  if (!requireMethod(req, res, "POST")) return;
  const StateData snap = state.Snapshot();
  const bool enabled = snap.Enabled;
  const std::string dataDir = dirName(state.path());
  // Wall-clock epoch seconds, used for the subscription's expiry and freshness.
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
  const bool clockUnset = clockBeforeBuild(clock());
  // Every probe is bounded by its own calls; the deadline bounds them all,
  // so the reply never waits for one that hangs.
  const auto deadline = std::chrono::steady_clock::now() + healthDeadline;
  // Each probe is paired with a lateItem warning that names it and the deadline. The cheap local
  // checks are appended after the run.
  std::vector<ProbeRunner::Probe> probes = {
      {[deadline] { return probeInternet(deadline); }, lateItem("internet", "Сервер провайдера", healthDeadline)},
      {[this, enabled] { return probeCore(mihomo, enabled); }, lateItem("core", "Ядро", healthDeadline)},
      {[this, enabled] { return probeController(mihomo, enabled); },
       lateItem("controller", "Контроллер ядра", healthDeadline)},
      {[enabled] { return probeTun(enabled); }, lateItem("tun", "Туннель kv-tun", healthDeadline)},
      {[] { return probeFirewall(); }, lateItem("firewall", "Брандмауэр", healthDeadline)},
      {[this] { return probeLatency(mihomo); }, lateItem("latency", "Серверы VPN", healthDeadline)},
      {[this] { return probeVpnIP(mihomo); }, lateItem("vpn_ip", "Проверка внешнего IP", healthDeadline)},
  };
  std::vector<HealthItem> items = healthProbes_.run(std::move(probes), deadline);
  items.push_back(clockUnset ? item("clock", "fault", "Часы роутера не установлены: проверьте NTP")
                             : item("clock", "ok", "Часы роутера установлены"));
  items.push_back(http::caTrust().found() ? item("ca", "ok", "Набор корневых сертификатов найден")
                                          : item("ca", "fault", http::caMissingWarning()));
  items.push_back(probeFlash(dataDir));
  items.push_back(probeMemory());
  items.push_back(judgeSubscription(snap, now));
  // With the switch off a stopped core is what was asked for, and the
  // restart is refused: no fault and no restart to offer.
  if (!enabled) {
    // Each restart_core item is softened to a warning without an action. The suffix is added only
    // when the text does not already end in "VPN выключен", so it is never doubled.
    for (auto& i : items) {
      if (i.action != "restart_core") continue;
      i.status = "warning";
      i.action.clear();
      if (!i.text.ends_with("VPN выключен")) i.text += " (VPN выключен)";
    }
  }

  Json list = Json::array();
  for (const auto& i : items) {
    Json j{{"id", i.id}, {"status", i.status}, {"text", i.text}};
    if (!i.action.empty()) j["action"] = i.action;
    list.push_back(std::move(j));
  }
  // The report adds the core's last 40 log lines, and healthReport masks the account's secrets in
  // them.
  writeJSON(
      res, 200,
      Json{{"ok", true}, {"items", std::move(list)}, {"report", healthReport(items, mihomo.RecentLogs(40), snap)}});
}

}  // namespace kv::api
