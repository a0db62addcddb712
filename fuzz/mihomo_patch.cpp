// The mihomo text patch over arbitrary profiles and settings.
//
// Input layout: "controller\0secret\0mode\0extras\0profile". Each extras line
// is "ip=policy" (a device policy), "domain,action" (a custom rule) or
// "adblock". Missing fields are empty; a missing profile is empty text.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fuzz_util.h"
#include "subscription/mihomo_profile.h"
#include "subscription/yaml_top_level.h"

namespace {

// Read again by libyaml, a patched profile holds the agent's four header
// keys once each (mode, controller, secret, the IPv6 switch) and no other
// key the patch drops, however it is spelled.
void checkNoControllerKeyLeft(std::string_view out) {
  auto top = kv::readYAMLTopLevel(out);
  if (!top) std::abort();
  int own = 0;
  for (const kv::YAMLTopEntry& e : top->entries) {
    if (!e.textKey) std::abort();
    if (e.key == "mode" || e.key == "external-controller" || e.key == "secret" || e.key == "ipv6") {
      ++own;
    } else if (kv::isDroppedMihomoKey(e.key)) {
      std::abort();
    }
  }
  if (own != 4) std::abort();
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
      // The rules endpoint admits host-name characters only.
      std::string domain = line.substr(0, comma);
      std::erase_if(domain,
                    [](char c) { return !std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-'; });
      extras.CustomRules.push_back({domain, line.substr(comma + 1)});
    }
  }

  (void)kv::ValidateMihomoYAML(profile);
  (void)kv::isIPv4(profile.substr(0, 20));
  auto withExtras = kv::PatchMihomoYAML(profile, controller, secret, mode, &extras);
  auto plain = kv::PatchMihomoYAML(profile, controller, secret, mode, nullptr);
  // A profile libyaml cannot read (or one that only reads with the dropped
  // entries in place) is refused; one that is taken is the agent's profile.
  if (!plain || !withExtras) return 0;
  // Whatever the profile holds, the result is the agent's profile.
  if (withExtras->find("# Managed by kelvanor-router") == std::string::npos) {
    std::abort();
  }
  checkNoControllerKeyLeft(*plain);
  checkNoControllerKeyLeft(*withExtras);
  return 0;
}
