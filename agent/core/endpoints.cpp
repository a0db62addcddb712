#include "core/endpoints.h"

#include "build_config.h"

namespace kv {

Endpoints defaultEndpoints() {
  Endpoints e;
  e.mainHost = build::kMainHost;
  e.mirrorHost = build::kMirrorHost;
  e.mirrorPort = build::kMirrorPort;
  e.ipCheckHost = build::kIPCheckHost;
  e.connectivityURL = build::kConnectivityURL;
  e.extraCAFile = build::kExtraCAFile;
  e.updatePublicKey = build::kUpdatePublicKey;
  return e;
}

Endpoints& endpoints() {
  static Endpoints e = defaultEndpoints();
  return e;
}

}  // namespace kv
