// The mihomo text patch over arbitrary profiles and settings.
//
// Input layout: "controller\0secret\0mode\0extras\0profile". Each extras line
// is "ip=policy" (a device policy), "domain,action" (a custom rule) or
// "adblock". Missing fields are empty; a missing profile is empty text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "subscription/mihomo_profile.h"
#include "subscription/yaml_key.h"

namespace {

// No top-level line after the agent's header holds a key the patch drops,
// however it is spelled, nor a key whose text cannot be known.
void checkNoControllerKeyLeft(std::string_view out) {
  size_t pos = 0;
  for (int line = 0; pos <= out.size(); ++line) {
    size_t nl = out.find('\n', pos);
    std::string_view l = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? out.size() + 1 : nl + 1;
    if (line < 5 || l.empty() || l[0] == ' ' || l[0] == '\t' || l[0] == '#') continue;
    kv::TopLevelLine t = kv::readTopLevelLine(l);
    if (t.kind == kv::TopLevelLine::Kind::Unreadable) std::abort();
    if ((t.kind == kv::TopLevelLine::Kind::Key || t.kind == kv::TopLevelLine::Kind::ExplicitKey) &&
        kv::isDroppedMihomoKey(t.key)) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  std::string_view rest = kvfuzz::asText(data, size);
  // The controller address (a command-line option) and the secret (24 hex
  // digits) never hold a line break; the header they go into is five lines.
  std::string controller = kvfuzz::takeField(rest);
  std::string secret = kvfuzz::takeField(rest);
  std::erase_if(controller, [](char c) { return c == '\n'; });
  std::erase_if(secret, [](char c) { return c == '\n'; });
  const std::string mode = kvfuzz::takeField(rest);
  const std::string extrasText = kvfuzz::takeField(rest);
  const std::string_view profile = rest;

  kv::MihomoExtras extras;
  std::istringstream lines(extrasText);
  for (std::string line; std::getline(lines, line);) {
    if (line == "adblock") {
      extras.AdBlock = true;
    } else if (auto eq = line.find('='); eq != std::string::npos) {
      extras.DevicePolicies[line.substr(0, eq)] = line.substr(eq + 1);
    } else if (auto comma = line.find(','); comma != std::string::npos) {
      extras.CustomRules.push_back({line.substr(0, comma), line.substr(comma + 1)});
    }
  }

  (void)kv::ValidateMihomoYAML(profile);
  (void)kv::isIPv4(profile.substr(0, 20));
  std::string withExtras = kv::PatchMihomoYAML(profile, controller, secret, mode, &extras);
  std::string plain = kv::PatchMihomoYAML(profile, controller, secret, mode, nullptr);
  // Whatever the profile holds, the result is the agent's profile.
  if (!withExtras.starts_with("# Managed by kelvanor-router") || !plain.starts_with("# Managed by kelvanor-router")) {
    std::abort();
  }
  checkNoControllerKeyLeft(plain);
  checkNoControllerKeyLeft(withExtras);
  return 0;
}
