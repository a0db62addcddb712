/*
 * Finds the port LuCI answers on by reading uhttpd's uci configuration line by line. uciWords
 * splits each line into words. luciPortOf groups the listen and redirect options under their
 * "config uhttpd" section and judges only the main section. detectLuciPort first checks the
 * platform and the LuCI directory, and only then reads the file; a missing file is parsed as empty
 * text.
 */
#include "router/luci.h"

#include <sstream>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/fs_root.h"
#include "core/platform.h"

namespace kv {

namespace {

// One line of a uci file split into words, quotes removed ("list
// listen_http '0.0.0.0:80'" gives list, listen_http, 0.0.0.0:80).
std::vector<std::string> uciWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool inWord = false;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
      continue;
    }
    // A '#' outside quotes ends the line as a comment; inside quotes it is kept, because the
    // quoted branch runs first.
    if (c == '#') break;
    if (c == '\'' || c == '"') {
      quote = c;
      // An opening quote starts a word even when nothing follows, so '' yields an empty word.
      inWord = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      if (inWord) words.push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push_back(std::move(word));
  return words;
}

// "0.0.0.0:80", "[::]:80" or "80": whether the address is on port.
bool onPort(const std::string& address, const std::string& port) {
  // The text after the last colon is compared, so "[::]:80" gives "80" and a bare "80" is compared
  // whole.
  const size_t colon = address.rfind(':');
  const std::string own = colon == std::string::npos ? address : address.substr(colon + 1);
  return own == port;
}

bool truthy(const std::string& v) { return v == "1" || v == "on" || v == "true" || v == "yes" || v == "enabled"; }

}  // namespace

int luciPortOf(std::string_view uhttpdConfig) {
  struct Section {
    bool http80 = false;
    bool https443 = false;
    bool redirect = false;
  };
  std::vector<std::pair<std::string, Section>> sections;  // the uhttpd sections by name
  Section* current = nullptr;
  std::istringstream in{std::string(uhttpdConfig)};
  for (std::string line; std::getline(in, line);) {
    const auto w = uciWords(line);
    if (w.empty()) continue;
    if (w[0] == "config") {
      // Any other config section resets current, so its options are not credited to the uhttpd
      // section before it.
      current = nullptr;
      if (w.size() >= 2 && w[1] == "uhttpd") {
        sections.emplace_back(w.size() >= 3 ? w[2] : "", Section{});
        current = &sections.back().second;
      }
      continue;
    }
    if (current == nullptr || w.size() < 3) continue;
    if (w[1] == "listen_http" && onPort(w[2], "80")) current->http80 = true;
    if (w[1] == "listen_https" && onPort(w[2], "443")) current->https443 = true;
    if (w[0] == "option" && w[1] == "redirect_https") current->redirect = truthy(w[2]);
  }
  if (sections.empty()) return 80;
  // Without a section named main, the first uhttpd section counts; if several are named main, the
  // last one wins.
  const Section* main = &sections.front().second;
  for (const auto& [name, section] : sections) {
    if (name == "main") main = &section;
  }
  if (main->https443 && (main->redirect || !main->http80)) return 443;
  return 80;
}

int detectLuciPort() {
  if (DetectPlatform() != "openwrt" || !pathExists(sysPath("/www/cgi-bin/luci"))) return 0;
  auto config = readFile(sysPath("/etc/config/uhttpd"));
  return luciPortOf(config ? *config : "");
}

}  // namespace kv
