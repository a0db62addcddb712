#include "subscription/core_paths.h"

#include <filesystem>
#include <system_error>

#include "core/crypto.h"
#include "subscription/singbox_members.h"
#include "subscription/yaml_events.h"
#include "subscription/yaml_top_level.h"

namespace kv {

namespace fs = std::filesystem;

std::string coreHomeOf(const std::string& dataDir) {
  std::error_code ec;
  fs::path base = fs::absolute(fs::path(dataDir.empty() ? "." : dataDir), ec);
  if (ec) base = fs::path(dataDir);
  return (base.lexically_normal() / "core").string();
}

bool staysInCoreFiles(std::string_view path, const std::string& home) {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const fs::path p{std::string(path)};
  for (const fs::path& part : p) {
    if (part == "..") return false;
  }
  const fs::path normal = p.lexically_normal();
  std::error_code ec;
  const fs::path files =
      home.empty() ? fs::path() : (fs::absolute(fs::path(home), ec) / kCoreFilesDir).lexically_normal();
  fs::path below;  // the part below home/files
  if (normal.is_absolute()) {
    if (home.empty()) return false;
    below = normal.lexically_relative(files);
  } else {
    below = normal.lexically_relative(fs::path(kCoreFilesDir));
  }
  if (below.empty() || below == "." || *below.begin() == "..") return false;
  if (home.empty()) return true;
  // No link on the way: the core would follow it wherever it points.
  fs::path at = files;
  if (fs::is_symlink(fs::symlink_status(at, ec))) return false;
  for (const fs::path& part : below) {
    at /= part;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return false;
  }
  return true;
}

bool isMihomoProviderKey(std::string_view key) { return key == "rule-providers" || key == "proxy-providers"; }

namespace {

void note(std::vector<std::string>* found, std::string what) {
  if (found != nullptr) found->push_back(std::move(what));
}

// A scalar event the entry did not have (libyaml copies the text); the
// emitter takes it like the others.
bool newScalar(std::vector<yaml_event_t>& events, std::string_view text) {
  yaml_event_t e;
  if (!yaml_scalar_event_initialize(&e, nullptr, nullptr, reinterpret_cast<const yaml_char_t*>(text.data()),
                                    static_cast<int>(text.size()), 1, 1, YAML_ANY_SCALAR_STYLE)) {
    return false;
  }
  events.push_back(e);
  return true;
}

// One provider, events [from, to) of its value, `name` its key's text.
struct ProviderLook {
  bool whole = true;                     // false: the provider goes
  std::optional<size_t> pathKey;         // the kept "path" pair's key event
  std::optional<size_t> droppedPathKey;  // the "path" pair that goes
  std::string type, url;
};

ProviderLook goes() {
  ProviderLook look;
  look.whole = false;
  return look;
}

ProviderLook lookAtProvider(const std::vector<yaml_event_t>& ev, size_t from, size_t to) {
  ProviderLook look;
  if (ev[from].type != YAML_MAPPING_START_EVENT) {
    look.whole = ev[from].type != YAML_ALIAS_EVENT;  // a null or scalar names no path; an alias could
    return look;
  }
  for (size_t i = from + 1; i + 1 < to;) {
    const size_t value = pastYAMLNode(ev, i);
    if (value >= to || !isYAMLPlainText(ev[i])) return goes();
    const std::string_view key = yamlScalarText(ev[i]);
    if (key == "<<") return goes();
    const bool text = isYAMLPlainText(ev[value]);
    if (key == "path") {
      if (!text) return goes();
      look.pathKey = i;
    } else if (key == "type" && text) {
      look.type = yamlScalarText(ev[value]);
    } else if (key == "url" && text) {
      look.url = yamlScalarText(ev[value]);
    }
    i = pastYAMLNode(ev, value);
  }
  return look;
}

}  // namespace

std::optional<std::string> confineMihomoProviders(std::string_view entry, const std::string& home,
                                                  std::vector<std::string>* found) {
  YAMLEvents parsed;
  if (!readYAMLEvents(entry, parsed)) {
    note(found, "an entry of providers that cannot be read on its own");
    return std::string();
  }
  std::vector<yaml_event_t>& ev = parsed.list;
  // stream start, document start, mapping start, key, value..., mapping
  // end, document end, stream end.
  if (ev.size() < 8 || ev[2].type != YAML_MAPPING_START_EVENT || !isYAMLPlainText(ev[3])) {
    note(found, "an entry of providers that cannot be read on its own");
    return std::string();
  }
  const std::string kind = yamlScalarText(ev[3]) == "rule-providers" ? "rules" : "proxies";
  const size_t value = pastYAMLNode(ev, 3);
  if (value >= ev.size()) return std::string();
  if (ev[value].type == YAML_ALIAS_EVENT) {
    note(found, "providers given by an alias");
    return std::string();
  }
  if (ev[value].type != YAML_MAPPING_START_EVENT) return std::nullopt;  // no providers
  const size_t valueEnd = pastYAMLNode(ev, value);

  std::vector<size_t> chosen;
  for (size_t i = 0; i <= value; ++i) chosen.push_back(i);
  bool changed = false;
  for (size_t key = value + 1; key + 1 < valueEnd;) {
    const size_t body = pastYAMLNode(ev, key);
    const size_t next = body < valueEnd ? pastYAMLNode(ev, body) : valueEnd;
    const std::string name = isYAMLPlainText(ev[key]) ? std::string(yamlScalarText(ev[key])) : std::string();
    ProviderLook look = isYAMLPlainText(ev[key]) && body < valueEnd ? lookAtProvider(ev, body, next) : goes();
    if (look.whole && look.pathKey) {
      const std::string_view path = yamlScalarText(ev[pastYAMLNode(ev, *look.pathKey)]);
      if (!staysInCoreFiles(path, home)) {
        note(found, kind == "rules" ? "rule-providers." + name + ".path " + std::string(path)
                                    : "proxy-providers." + name + ".path " + std::string(path));
        look.droppedPathKey = look.pathKey;
        look.pathKey.reset();
        // A file provider reads its path and has no other.
        if (look.type == "file") look.whole = false;
      }
    }
    if (!look.whole) {
      if (!look.droppedPathKey) note(found, "provider " + name + " that cannot be read on its own");
      changed = true;
      key = next;
      continue;
    }
    const bool needsPath = look.type == "http" && !look.pathKey;
    for (size_t i = key; i < next; ++i) {
      if (look.droppedPathKey && i == *look.droppedPathKey) {
        i = pastYAMLNode(ev, pastYAMLNode(ev, i)) - 1;  // the key and its value go
        changed = true;
        continue;
      }
      if (needsPath && i == next - 1) {
        const std::string made = std::string(kCoreFilesDir) + "/" + kind + "/" +
                                 crypto::sha256Hex(look.url.empty() ? name : look.url).substr(0, 32);
        if (!newScalar(ev, "path") || !newScalar(ev, made)) return std::string();
        chosen.push_back(ev.size() - 2);
        chosen.push_back(ev.size() - 1);
        changed = true;
      }
      chosen.push_back(i);
    }
    key = next;
  }
  if (!changed) return std::nullopt;
  for (size_t i = valueEnd - 1; i < ev.size() && ev[i].type != YAML_NO_EVENT; ++i) {
    if (ev[i].type == YAML_STREAM_END_EVENT) {
      chosen.push_back(i);
      break;
    }
    chosen.push_back(i);
  }
  ev[2].data.mapping_start.style = YAML_BLOCK_MAPPING_STYLE;
  ev[1].data.document_start.implicit = 1;
  for (yaml_event_t& e : ev) {
    if (e.type == YAML_DOCUMENT_END_EVENT) e.data.document_end.implicit = 1;
  }
  auto out = emitYAMLEvents(ev, chosen);
  return out ? std::move(*out) : std::string();
}

namespace {

using Node = JSONView::Node;
using Type = JSONView::Type;

// Removes obj's member `name` (every spelling) when one names a path that
// leaves home/files.
void dropLeavingPath(const JSONView& doc, JSONEdits& edits, Node obj, std::string_view name, const std::string& home,
                     const std::string& where, std::vector<std::string>* found) {
  if (doc.type(obj) != Type::Object) return;
  for (Node path : membersNamed(doc, obj, name)) {
    if (doc.type(path) != Type::String) continue;
    const std::string text = doc.string(path);
    if (staysInCoreFiles(text, home)) continue;
    note(found, where + "." + std::string(name) + " " + text);
    edits.object(obj).removed.emplace_back(name);
    return;
  }
}

// Sets obj's member `name` to `path` unless it already names a place in home/files.
void placePath(const JSONView& doc, JSONEdits& edits, Node obj, std::string_view name, const std::string& path,
               const std::string& home, const std::string& where, std::vector<std::string>* found) {
  if (doc.type(obj) != Type::Object) return;
  auto current = memberNamed(doc, obj, name, Type::String);
  bool leaves = false;
  for (Node p : membersNamed(doc, obj, name)) {
    if (doc.type(p) == Type::String && !staysInCoreFiles(doc.string(p), home)) {
      note(found, where + "." + std::string(name) + " " + doc.string(p));
      leaves = true;
      break;
    }
  }
  if (current && !leaves) return;
  edits.object(obj).set.emplace_back(std::string(name), path);
}

template <class F>
void forEachObjectIn(const JSONView& doc, Node obj, std::string_view name, F&& f) {
  for (Node arr : membersNamed(doc, obj, name)) {
    doc.forEachElement(arr, [&](Node e) {
      if (doc.type(e) == Type::Object) f(e);
    });
  }
}

}  // namespace

void confineSingboxPaths(const JSONView& doc, JSONEdits& edits, const std::string& home,
                         std::vector<std::string>* found) {
  const std::string files(kCoreFilesDir);
  for (Node log : membersNamed(doc, 0, "log")) dropLeavingPath(doc, edits, log, "output", home, "log", found);
  for (Node exp : membersNamed(doc, 0, "experimental")) {
    if (doc.type(exp) != Type::Object) continue;
    for (Node cache : membersNamed(doc, exp, "cache_file")) {
      placePath(doc, edits, cache, "path", files + "/cache.db", home, "experimental.cache_file", found);
    }
  }
  for (Node route : membersNamed(doc, 0, "route")) {
    if (doc.type(route) != Type::Object) continue;
    for (Node geo : membersNamed(doc, route, "geoip")) {
      placePath(doc, edits, geo, "path", files + "/geoip.db", home, "route.geoip", found);
    }
    for (Node geo : membersNamed(doc, route, "geosite")) {
      placePath(doc, edits, geo, "path", files + "/geosite.db", home, "route.geosite", found);
    }
    forEachObjectIn(doc, route, "rule_set", [&](Node set) {
      for (Node path : membersNamed(doc, set, "path")) {
        if (doc.type(path) != Type::String || staysInCoreFiles(doc.string(path), home)) continue;
        note(found, "route.rule_set.path " + doc.string(path));
        edits.dropped.insert(set);
        return;
      }
    });
  }
  forEachObjectIn(doc, 0, "inbounds", [&](Node in) {
    for (Node tls : membersNamed(doc, in, "tls")) {
      if (doc.type(tls) != Type::Object) continue;
      for (Node acme : membersNamed(doc, tls, "acme")) {
        placePath(doc, edits, acme, "data_directory", files + "/acme", home, "inbounds.tls.acme", found);
      }
    }
  });
  forEachObjectIn(doc, 0, "endpoints", [&](Node endpoint) {
    dropLeavingPath(doc, edits, endpoint, "state_directory", home, "endpoints", found);  // Tailscale's state
  });
  forEachObjectIn(doc, 0, "services", [&](Node service) {
    dropLeavingPath(doc, edits, service, "cache_path", home, "services", found);
    dropLeavingPath(doc, edits, service, "config_path", home, "services", found);
  });
}

Status checkCoreProfilePaths(const std::string& coreType, std::string_view profile, const std::string& home) {
  std::vector<std::string> found;
  if (coreType == "singbox") {
    // The core's decoder is no more lenient than the view: a profile the
    // view cannot read, the core refuses before it opens anything.
    auto doc = JSONView::parse(profile);
    if (!doc) return {};
    JSONEdits edits;
    confineSingboxPaths(*doc, edits, home, &found);
  } else {
    if (profile.starts_with("\xEF\xBB\xBF")) profile.remove_prefix(3);
    // What the top-level reader refuses (a root that is no block mapping,
    // say) may still be YAML to the core; it names no provider path unless
    // it holds the word.
    auto top = readYAMLTopLevel(profile);
    if (!top) {
      if (profile.find("path") == std::string_view::npos) return {};
      return fail(top.error().wrap("профиль ядра не читается"));
    }
    for (const YAMLTopEntry& e : top->entries) {
      if (e.textKey && isMihomoProviderKey(e.key)) {
        (void)confineMihomoProviders(profile.substr(e.begin, e.end - e.begin), home, &found);
      }
    }
  }
  if (found.empty()) return {};
  return fail("профиль ядра указывает путь вне папки " + home + "/" + std::string(kCoreFilesDir) + ": " + found[0]);
}

}  // namespace kv
