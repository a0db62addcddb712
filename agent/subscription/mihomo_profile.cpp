#include "subscription/mihomo_profile.h"

#include <algorithm>
#include <cstring>

#include "core/text.h"
#include "subscription/core_paths.h"
#include "subscription/mihomo_listeners.h"
#include "subscription/mihomo_router_tun.h"
#include "subscription/mihomo_rules.h"
#include "subscription/profile_fetch.h"
#include "subscription/yaml_top_level.h"

namespace kv {

const std::array<std::string_view, 11> kAdBlockDomains = {
    // the global search company's ad network
    "doubleclick.net",
    "googlesyndication.com",
    "googleadservices.com",
    "google-analytics.com",
    // ad, counter and ad-serving hosts of the large Russian portals
    "an.yandex.ru",
    "mc.yandex.ru",
    "adfox.ru",
    "ad.mail.ru",
    "top-fwz1.mail.ru",
    // content-recommendation networks
    "criteo.com",
    "taboola.com",
};

namespace {

constexpr std::string_view kTargetGroup = "🚀 KELVANOR VPN";

constexpr std::string_view kTunBlock =
    "tun:\n"
    "  enable: true\n"
    "  device: kv-tun\n"
    "  stack: mixed\n"
    "  auto-route: true\n"
    "  auto-detect-interface: true\n"
    "  strict-route: false\n"
    "  dns-hijack:\n"
    "    - any:53\n"
    "    - tcp://any:53\n";

std::string asciiLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// Copies lines of the profile to the output, "\r\n" becoming "\n". Kept
// lines are copied in runs straight from the input, so a profile with "\n"
// endings costs a few bulk copies plus one memchr per line.
class LineCopier {
 public:
  explicit LineCopier(std::string& out) : out_(out) {}

  // A run of whole lines (the last one may lack its "\n").
  void copy(std::string_view seg) {
    const char* p = seg.data();
    const size_t n = seg.size();
    size_t runStart = 0;
    auto flush = [&](size_t end) {
      if (end > runStart) out_.append(p + runStart, end - runStart);
    };
    size_t pos = 0;
    while (pos < n) {
      const void* hit = std::memchr(p + pos, '\n', n - pos);
      const size_t end = hit == nullptr ? n : static_cast<size_t>(static_cast<const char*>(hit) - p);
      if (hit != nullptr && end > pos && p[end - 1] == '\r') {
        flush(end - 1);
        runStart = end;
      }
      pos = end + 1;
    }
    flush(n);
  }

 private:
  std::string& out_;
};

// The patched profile as the core reads it: the agent's mode, controller,
// secret and IPv6 switch once each, and no other key the patch drops.
Status checkPatched(std::string_view patched) {
  auto top = readYAMLTopLevel(patched);
  if (!top) return fail(top.error().wrap("конфиг без удалённых ключей не читается"));
  int own = 0;
  for (const YAMLTopEntry& e : top->entries) {
    if (e.textKey && (e.key == "mode" || e.key == "external-controller" || e.key == "secret" || e.key == "ipv6")) {
      ++own;
    } else if (!e.textKey || isDroppedMihomoKey(e.key)) {
      return fail("в конфиге остался ключ " + e.key);
    } else if (e.key == "listeners" && withoutTunnelListeners(patched.substr(e.begin, e.end - e.begin))) {
      return fail("в конфиге остался проброс порта (listeners с type: tunnel)");
    }
  }
  if (own != 4) return fail("в конфиге нет ключей управления агента");
  return {};
}

}  // namespace

bool isDroppedMihomoKey(std::string_view key) {
  return key == "mode" || key == "secret" || key == "<<" || key.starts_with("external-controller") ||
         key.starts_with("external-ui") || key == "external-doh-server" || key == "tunnels" || isIPv6SwitchKey(key);
}

// mihomo gives its TUN an IPv6 address (and so takes the home's IPv6 into
// the tunnel) only while the top-level "ipv6" switch is on; a profile that
// turns it off would let every IPv6 connection go around the VPN. The
// header sets it on, and the profile's own line goes. Names are still
// answered IPv4 only: mihomo's DNS leaves out AAAA records unless the
// profile's "dns:" section says otherwise.
bool isIPv6SwitchKey(std::string_view key) { return key == "ipv6"; }

Result<FetchedProfile> FetchSubscriptionYAML(const std::string& primary, const std::string& fallback) {
  ProfileFetch f;
  f.candidates.push_back(primary);
  if (!fallback.empty() && fallback != primary) f.candidates.push_back(fallback);
  f.headers = {"User-Agent: mihomo/1.19.0 kelvanor-router/1.0", "Accept: text/yaml, text/plain, */*"};
  f.validate = ValidateMihomoYAML;
  f.prefixTransportErrorWithURL = true;
  return fetchProfile(f);
}

Status ValidateMihomoYAML(std::string_view profile) {
  if (profile.size() < 120) return fail("конфиг слишком короткий или пустой");
  std::string head = asciiLower(profile.substr(0, 256));
  if (head.find("<html") != std::string::npos || head.find("<!doctype") != std::string::npos) {
    return fail("сервер вернул HTML вместо YAML-конфигурации");
  }
  if (profile.find("proxies:") == std::string_view::npos) return fail("в конфиге отсутствует секция proxies");
  if (profile.find("proxy-groups:") == std::string_view::npos) {
    return fail("в конфиге отсутствует секция proxy-groups");
  }
  return {};
}

std::vector<std::string> buildMihomoExtraRules(bool adBlock, const std::map<std::string, std::string>& devicePolicies,
                                               const std::vector<CustomRule>& customRules) {
  std::vector<std::string> rules;
  for (const auto& [ip, policy] : devicePolicies) {
    if (!isIPv4(ip)) continue;
    if (policy == "direct") {
      rules.push_back("SRC-IP-CIDR," + ip + "/32,DIRECT");
    } else if (policy == "global") {
      rules.push_back("SRC-IP-CIDR," + ip + "/32," + std::string(kTargetGroup));
    }
  }
  for (const CustomRule& r : customRules) {
    if (r.Domain.empty()) continue;
    if (r.Action == "direct") {
      rules.push_back("DOMAIN-SUFFIX," + r.Domain + ",DIRECT");
    } else if (r.Action == "vpn") {
      rules.push_back("DOMAIN-SUFFIX," + r.Domain + "," + std::string(kTargetGroup));
    }
  }
  if (adBlock) {
    for (std::string_view d : kAdBlockDomains) rules.push_back("DOMAIN-SUFFIX," + std::string(d) + ",REJECT");
  }
  return rules;
}

// The profile is read once by libyaml for its top-level entries; the
// dropped ones are cut out by their byte ranges, the header goes in front of
// the root mapping, and the rest is copied line by line. The result is read
// again, so what is written is what the core will see.
Result<std::string> PatchMihomoYAML(std::string_view profile, const std::string& controllerAddr,
                                    const std::string& secret, const std::string& mode, const MihomoExtras* extras) {
  // A byte-order mark may open a YAML stream, but not follow the header.
  if (profile.starts_with("\xEF\xBB\xBF")) profile.remove_prefix(3);
  auto top = readYAMLTopLevel(profile);
  if (!top) return fail(top.error());
  // Byte ranges of the profile that go, with what takes their place.
  struct Cut {
    size_t begin, end;
    std::string put;
  };
  std::vector<Cut> cuts;
  bool hasTun = false;
  bool hasDNS = false;
  for (const YAMLTopEntry& e : top->entries) {
    if (!e.textKey || isDroppedMihomoKey(e.key)) {
      cuts.push_back({e.begin, e.end, {}});
    } else if (e.key == "listeners") {
      auto kept = withoutTunnelListeners(profile.substr(e.begin, e.end - e.begin));
      if (kept) cuts.push_back({e.begin, e.end, std::move(*kept)});
    } else if (isMihomoProviderKey(e.key)) {
      auto kept = confineMihomoProviders(profile.substr(e.begin, e.end - e.begin), {});
      if (kept) cuts.push_back({e.begin, e.end, std::move(*kept)});
    } else if (e.key == "tun" && !hasTun) {
      hasTun = true;
      auto tun = routerTunEntry(profile.substr(e.begin, e.end - e.begin));
      cuts.push_back({e.begin, e.end, tun ? std::move(*tun) : std::string(kTunBlock)});
    } else if (e.key == "dns" && !hasDNS) {
      hasDNS = true;
      if (!dnsEnabled(profile.substr(e.begin, e.end - e.begin))) {
        cuts.push_back({e.begin, e.end, std::string(kRouterDNSBlock)});
      }
    }
  }

  const std::string_view modeName = mode == "global" ? "global" : "rule";
  std::vector<std::string> rules;
  if (extras != nullptr) rules = buildMihomoExtraRules(extras->AdBlock, extras->DevicePolicies, extras->CustomRules);
  size_t rulesBytes = 0;
  if (!rules.empty()) {
    auto placed = placeExtraRules(profile, *top, rules);
    if (!placed) return fail(placed.error());
    rulesBytes = placed->text.size();
    // In front of a cut that begins at the same place.
    auto before =
        std::lower_bound(cuts.begin(), cuts.end(), placed->at, [](const Cut& c, size_t at) { return c.begin < at; });
    cuts.insert(before, Cut{placed->at, placed->end, std::move(placed->text)});
  }
  std::string out;
  out.reserve(profile.size() + rulesBytes + controllerAddr.size() + secret.size() + kTunBlock.size() +
              kRouterDNSBlock.size() + 112);

  LineCopier copier(out);
  copier.copy(profile.substr(0, top->headAt));
  out += "# Managed by kelvanor-router v2.5\nmode: ";
  out += modeName;
  out += "\nexternal-controller: ";
  out += controllerAddr;
  out += "\nsecret: \"";
  out += secret;
  out += "\"\nipv6: true\n";
  if (!hasTun) out += kTunBlock;
  if (!hasDNS) out += kRouterDNSBlock;
  size_t from = top->headAt;
  for (const Cut& cut : cuts) {
    copier.copy(profile.substr(from, cut.begin - from));
    copier.copy(cut.put);
    from = cut.end;
  }
  copier.copy(profile.substr(from));
  // A dropped final line takes the separator before it with it: the result
  // ends with a newline exactly when the profile did.
  if (!cuts.empty() && cuts.back().end == profile.size() && cuts.back().put.empty() && !profile.ends_with('\n') &&
      out.ends_with('\n')) {
    out.pop_back();
  }
  if (Status st = checkPatched(out); !st) return fail(st.error());
  return out;
}

bool isIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return false;
    ++parts;
    if (i == text.size()) return parts == 4;
    if (text[i] != '.' || parts == 4) return false;
    ++i;
  }
}

}  // namespace kv
