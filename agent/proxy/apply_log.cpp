#include "proxy/apply_log.h"

#include <array>

namespace kv {

namespace {

// How the messages of mihomo's apply step begin when a part failed.
constexpr std::array<std::string_view, 5> kApplyParts{"Start ", "Listener ", "initial ", "[IPTABLES]",
                                                      "Parse config error"};

// The quoted value after `msg=`, its escapes undone; a bare value runs to the end.
std::string quotedMessage(std::string_view rest) {
  if (!rest.starts_with('"')) return std::string(rest);
  std::string out;
  for (size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < rest.size()) {
      out.push_back(rest[++i]);
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string> applyFailureIn(std::string_view line) {
  std::string message;
  if (line.find("level=error") != std::string_view::npos || line.find("level=fatal") != std::string_view::npos) {
    const size_t at = line.find("msg=");
    if (at == std::string_view::npos) return std::nullopt;
    message = quotedMessage(line.substr(at + 4));
  } else if (line.starts_with("ERRO[") || line.starts_with("FATA[")) {
    const size_t end = line.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(end + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    message = std::string(rest);
  } else {
    return std::nullopt;
  }
  for (std::string_view part : kApplyParts) {
    if (std::string_view(message).starts_with(part)) return message;
  }
  return std::nullopt;
}

}  // namespace kv
