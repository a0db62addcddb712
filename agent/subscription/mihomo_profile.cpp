#include "subscription/mihomo_profile.h"

#include <cstring>

#include "core/text.h"
#include "subscription/profile_fetch.h"
#include "subscription/yaml_key.h"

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

// Whether some line of the profile starts with "tun:" at the first column.
// Such a line is never one the patch drops, so the raw text answers it.
bool hasTopLevelTun(std::string_view p) { return p.starts_with("tun:") || p.find("\ntun:") != std::string_view::npos; }

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// What the walk does with one top-level line that is not empty.
struct TopLevelDecision {
  bool drop = false;
  bool explicitKey = false;  // a dropped "? key": its ": value" line goes too
  bool explicitValue = false;
};

TopLevelDecision decideTopLevel(std::string_view line, std::string_view trimmed) {
  TopLevelDecision d;
  TopLevelLine tl = readTopLevelLine(line);
  switch (tl.kind) {
    case TopLevelLine::Kind::ExplicitValue:
      d.explicitValue = true;
      return d;
    case TopLevelLine::Kind::Unreadable:
      d.drop = true;
      break;
    case TopLevelLine::Kind::Key:
    case TopLevelLine::Kind::ExplicitKey:
      d.drop = isDroppedMihomoKey(tl.key);
      break;
    case TopLevelLine::Kind::Other:
      break;
  }
  // A line that merely begins with a dropped name and a colon ("mode:rule")
  // goes as well, whatever YAML makes of it.
  if (size_t colon = trimmed.find(':'); colon != std::string_view::npos) {
    d.drop = d.drop || isDroppedMihomoKey(trimRightBlanks(trimmed.substr(0, colon)));
  }
  d.explicitKey = d.drop && line[0] == '?';
  return d;
}

}  // namespace

bool isDroppedMihomoKey(std::string_view key) {
  return key == "mode" || key == "secret" || key == "<<" || key.starts_with("external-controller") ||
         key.starts_with("external-ui") || key == "external-doh-server" || isIPv6SwitchKey(key);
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

// One pass over the lines. Kept lines are copied in runs straight from the
// input, so a profile with "\n" endings costs a few bulk copies plus one
// memchr per line; a run is cut only where a line is dropped, a "\r" before
// "\n" goes, or the extra rules go in.
//
// A dropped top-level entry goes whole: its key line and the indented lines
// below it (its value; left behind they would join the entry above). Empty
// lines and comments at the first column are kept and do not end the entry,
// as in YAML.
//
// Invariant at the start of each line: the output plus the pending run ends
// with "\n" (the header ends with one, every run ends at a line start), so a
// dropped final line takes the separator before it with it, exactly as
// joining the kept lines with "\n" would.
std::string PatchMihomoYAML(std::string_view profile, const std::string& controllerAddr, const std::string& secret,
                            const std::string& mode, const MihomoExtras* extras) {
  // A byte-order mark may open a YAML stream, but not follow the header.
  if (profile.starts_with("\xEF\xBB\xBF")) profile.remove_prefix(3);
  const std::string_view modeName = mode == "global" ? "global" : "rule";
  std::vector<std::string> rules;
  if (extras != nullptr) rules = buildMihomoExtraRules(extras->AdBlock, extras->DevicePolicies, extras->CustomRules);
  const bool addTun = !hasTopLevelTun(profile);

  size_t rulesBytes = 0;
  for (const auto& r : rules) rulesBytes += r.size() + 5;
  std::string out;
  out.reserve(profile.size() + rulesBytes + controllerAddr.size() + secret.size() + kTunBlock.size() + 112);

  out += "# Managed by kelvanor-router v2.5\nmode: ";
  out += modeName;
  out += "\nexternal-controller: ";
  out += controllerAddr;
  out += "\nsecret: \"";
  out += secret;
  out += "\"\nipv6: true\n";
  if (addTun) out += kTunBlock;

  const char* p = profile.data();
  const size_t n = profile.size();
  size_t runStart = 0;
  bool rulesPending = !rules.empty();
  bool inDroppedEntry = false;   // indented lines belong to a dropped entry
  bool explicitDropped = false;  // the last "? key" was dropped: so is its ": value"
  auto flush = [&](size_t end) {
    if (end > runStart) out.append(p + runStart, end - runStart);
  };

  size_t pos = 0;
  for (;;) {
    const void* hit = n > pos ? std::memchr(p + pos, '\n', n - pos) : nullptr;
    const bool last = hit == nullptr;
    const size_t end = last ? n : static_cast<size_t>(static_cast<const char*>(hit) - p);
    const bool crlf = !last && end > pos && p[end - 1] == '\r';
    const size_t contentEnd = crlf ? end - 1 : end;

    bool drop = false;
    std::string_view t;
    const bool empty = contentEnd == pos;
    const bool topLevel = !empty && p[pos] != ' ' && p[pos] != '\t';
    if (!empty && !topLevel) {
      drop = inDroppedEntry;
    } else if (topLevel && p[pos] != '#') {
      const std::string_view line(p + pos, contentEnd - pos);
      t = trimSpace(line);
      TopLevelDecision d = decideTopLevel(line, t);
      if (d.explicitValue) {
        drop = explicitDropped;
        explicitDropped = false;
      } else {
        drop = d.drop;
        explicitDropped = d.explicitKey;
      }
      inDroppedEntry = drop;
    }

    if (drop) {
      flush(pos);
      if (last) {
        out.pop_back();  // the separator before the dropped final line
        runStart = n;
        break;
      }
      runStart = end + 1;
      pos = end + 1;
      continue;
    }
    if (rulesPending && t == "rules:") {
      flush(contentEnd);
      for (const auto& r : rules) {
        out += "\n  - ";
        out += r;
      }
      rulesPending = false;
      runStart = end;  // the line's own "\n" (or the end) follows the rules
    }
    if (crlf && runStart <= contentEnd) {
      flush(contentEnd);
      runStart = end;
    }
    if (last) break;
    pos = end + 1;
  }
  flush(n);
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
