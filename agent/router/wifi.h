// Wi-Fi name and password through OpenWrt's uci. uci's wireless settings are
// the only store; the agent keeps none of its own. Every command runs as its
// own process with an argument list: a value travels as one argument
// ("wireless.<section>.ssid=<value>"), so no shell ever sees it, and the
// section names come from uci's own "show" output.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"

namespace kv {

struct WifiConfig {
  std::string SSID;
  std::string Password;  // always empty: the stored key is never sent out
  bool Editable = false;
};

// The record with its keys in field order.
OrderedJson toJSON(const WifiConfig& w);

// ("", "", false) off OpenWrt or without uci; the first interface's SSID,
// or "KELVANOR-WiFi" when uci cannot tell it.
WifiConfig readOpenWrtWifi();

// Sets the SSID (and, with a trimmed password of 8 bytes or more, WPA2-PSK
// with that key) on every wifi-iface section, commits and starts a detached
// "wifi reload". Fails only when "uci show" or "uci commit" fails.
Status saveOpenWrtWifi(std::string_view ssid, std::string_view password);

// The wifi-iface section names of "uci show wireless" output, in order.
std::vector<std::string> wifiIfaceSections(std::string_view uciShow);

// The "uci set" argument lists for one section (ssid and password trimmed).
std::vector<std::vector<std::string>> wifiSetCommands(const std::string& section, const std::string& ssid,
                                                      const std::string& password);

}  // namespace kv
