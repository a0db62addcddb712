#include "router/wifi.h"

#include "core/platform.h"
#include "core/process.h"
#include "core/text.h"
#include "router/text_fields.h"

namespace kv {

OrderedJson toJSON(const WifiConfig& w) {
  OrderedJson j = OrderedJson::object();
  j["ssid"] = w.SSID;
  j["password"] = w.Password;
  j["editable"] = w.Editable;
  return j;
}

WifiConfig readOpenWrtWifi() {
  if (DetectPlatform() != "openwrt" || !proc::lookPath("uci")) return {};
  auto out = proc::runStdout({"uci", "-q", "get", "wireless.@wifi-iface[0].ssid"});
  if (!out.status) return {"KELVANOR-WiFi", "", true};
  return {std::string(text::trimSpace(out.output)), "", true};
}

std::vector<std::string> wifiIfaceSections(std::string_view uciShow) {
  std::vector<std::string> sections;
  for (std::string_view raw : text::splitLines(uciShow)) {
    std::string_view line = text::trimSpace(raw);
    if (!line.ends_with("=wifi-iface")) continue;
    if (line.starts_with("wireless.")) line.remove_prefix(9);
    std::string_view name = line.substr(0, line.find('='));
    if (name.empty()) continue;
    sections.emplace_back(name);
  }
  return sections;
}

std::vector<std::vector<std::string>> wifiSetCommands(const std::string& section, const std::string& ssid,
                                                      const std::string& password) {
  const std::string prefix = "wireless." + section + ".";
  std::vector<std::vector<std::string>> cmds = {
      {"uci", "set", prefix + "ssid=" + ssid},
      {"uci", "set", prefix + "disabled=0"},
  };
  if (password.size() >= 8) {
    cmds.push_back({"uci", "set", prefix + "encryption=psk2"});
    cmds.push_back({"uci", "set", prefix + "key=" + password});
  }
  return cmds;
}

Status saveOpenWrtWifi(std::string_view ssidIn, std::string_view passwordIn) {
  const std::string ssid(kv::trimSpace(ssidIn));
  const std::string password(kv::trimSpace(passwordIn));
  auto show = proc::runStdout({"uci", "show", "wireless"});
  if (!show.status) return fail(show.status.error());
  for (const auto& section : wifiIfaceSections(show.output)) {
    for (const auto& cmd : wifiSetCommands(section, ssid, password)) {
      (void)proc::runQuiet(cmd);  // a single failed set is not reported
    }
  }
  if (auto st = proc::runQuiet({"uci", "commit", "wireless"}); !st) return st;
  proc::runDetached({"wifi", "reload"});
  return {};
}

}  // namespace kv
