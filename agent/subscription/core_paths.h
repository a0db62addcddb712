// The proxy core's own folder, and the wall between it and the agent's files.
//
// The core runs with a home of its own, DATA/core (mihomo "-d", sing-box
// "-D"), and every file a profile names for it to write, download or read
// must lie in that home's "files" folder. The agent's state.json, the
// profile, its ".bak" and the staged candidate stay in DATA itself, out of
// reach of any path that passes here.
//
// How the cores resolve a profile's path: mihomo joins a relative path to
// its home (C.Path.Resolve, a lexical join); sing-box changes its working
// directory to the "-D" folder and opens relative paths from there. Both
// take an absolute path as it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json_util.h"
#include "core/json_view.h"

namespace kv {

// The folder inside the core's home that holds the core's own files.
inline constexpr std::string_view kCoreFilesDir = "files";

// The core's home for a data folder: its absolute path joined with "core".
std::string coreHomeOf(const std::string& dataDir);

// Whether a path of the profile, resolved as the core resolves it against
// `home`, names something strictly below home/files: no ".." component at
// all (the kernel would take it after a link, not on the text), no NUL,
// and, where home is given, no symbolic link from home/files down. With an
// empty home nothing is looked at on disk and only relative paths pass.
bool staysInCoreFiles(std::string_view path, const std::string& home);

// mihomo: a top-level "rule-providers" or "proxy-providers" entry as
// readYAMLTopLevel cut it (its key, its value and their lines). A path that
// leaves home/files goes; an "http" provider without a path (then) gets
// "files/rules/<hash>" or "files/proxies/<hash>", the hash of its URL (or
// of its name). A provider that must keep a path it cannot have ("file"),
// or that cannot be read on its own (an alias, a merge key, a key or path
// that is no plain text), goes whole. nullopt when nothing changes;
// otherwise the entry written anew by libyaml's emitter (comments go),
// empty when the whole entry goes. Each path that leaves is noted in
// `found` when given.
std::optional<std::string> confineMihomoProviders(std::string_view entry, const std::string& home,
                                                  std::vector<std::string>* found = nullptr);
bool isMihomoProviderKey(std::string_view key);

// sing-box: the edits that keep a decoded profile's paths in home/files:
// log.output, route.rule_set[].path, endpoints[].state_directory and
// services[] cache_path / config_path that leave it go (a rule set whose path leaves goes whole);
// experimental.cache_file, route.geoip and route.geosite without a path in
// it are given "files/cache.db", "files/geoip.db" / "files/geosite.db"
// (their downloads land there), inbound tls.acme "files/acme". Names match as the core's decoder matches
// them (case folding, the last spelling wins). Each path that leaves is
// noted in `found` when given.
void confineSingboxPaths(const JSONView& doc, JSONEdits& edits, const std::string& home,
                         std::vector<std::string>* found = nullptr);

// The installed profile's check before each start of the core: every path
// it names stays in home/files (see above). coreType is "singbox" or
// "mihomo". Fails, naming the first path that leaves; a YAML profile that
// cannot be read fails too when it holds the word "path" at all (a JSON one
// the core would refuse on its own).
Status checkCoreProfilePaths(const std::string& coreType, std::string_view profile, const std::string& home);

}  // namespace kv
