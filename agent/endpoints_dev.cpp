// The dev program (demo, end-to-end tests) can be pointed at local stand-ins
// for the provisioning service, the IP-check service and the router's system
// files through KV_DEV_* environment variables, and the watch of a core on a
// new profile shortened.
#include <cstdlib>

#include "core/endpoints.h"
#include "core/files.h"
#include "core/fs_root.h"
#include "core/log.h"

namespace kv {
namespace {
void take(const char* name, std::string& field) {
  if (const char* v = std::getenv(name); v != nullptr) field = v;
}
void take(const char* name, std::chrono::milliseconds& field) {
  const char* v = std::getenv(name);
  if (v == nullptr) return;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  if (end == v || *end != '\0' || ms <= 0) log::fatal(std::string(name) + ": not a positive number of milliseconds");
  field = std::chrono::milliseconds(ms);
}
}  // namespace

void configureEndpointsFromBuild() {
  Endpoints& e = endpoints();
  take("KV_DEV_SCHEME", e.scheme);
  take("KV_DEV_MAIN_HOST", e.mainHost);
  take("KV_DEV_MIRROR_HOST", e.mirrorHost);
  take("KV_DEV_MIRROR_PORT", e.mirrorPort);
  take("KV_DEV_IPCHECK_HOST", e.ipCheckHost);
  take("KV_DEV_CONNECTIVITY_URL", e.connectivityURL);
  take("KV_DEV_CA_FILE", e.extraCAFile);
  take("KV_DEV_NEW_PROFILE_DEATH_MS", e.newProfileDeathWindow);
  take("KV_DEV_NEW_PROFILE_ANSWER_MS", e.newProfileAnswerWindow);
  if (const char* key = std::getenv("KV_DEV_UPDATE_PUBKEY"); key != nullptr) {
    auto pem = readFile(key);
    if (!pem) log::fatal("KV_DEV_UPDATE_PUBKEY: " + pem.error().text);
    e.updatePublicKey = *pem;
  }
  if (const char* root = std::getenv("KV_DEV_FS_ROOT"); root != nullptr) setFsRoot(root);
}
}  // namespace kv
