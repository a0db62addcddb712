// Addresses of the outside services the agent talks to. Build settings give
// the defaults; tests replace them in-process before starting any thread, and
// the dev build of the program may take them from its environment.
#pragma once

#include <chrono>
#include <string>

namespace kv {

struct Endpoints {
  std::string scheme = "https";  // of both provisioning hosts; tests may use "http"
  std::string mainHost;          // main host, default port
  std::string mirrorHost;        // direct mirror host name
  std::string mirrorPort = "8443";
  std::string ipCheckHost;      // plain HTTP, "host" or "host:port"
  std::string connectivityURL;  // handed to the core's latency test
  std::string extraCAFile;      // extra trusted CA bundle (tests only)
  // PEM public key (ECDSA P-256) that signs the mirror's SHA256SUMS; empty:
  // updates are not signed.
  std::string updatePublicKey;
  // The watch of a core started on a new profile: one that stops within the
  // first window, or whose controller has not answered within the second,
  // gives the previous profile back. Not addresses, but set the same way:
  // the dev build may shorten them for tests.
  std::chrono::milliseconds newProfileDeathWindow{15000};
  std::chrono::milliseconds newProfileAnswerWindow{20000};

  // "https://" + main host
  std::string mainBase() const { return scheme + "://" + mainHost; }
  // "https://" + mirror host + ":8443"
  std::string mirrorBase() const { return scheme + "://" + mirrorHost + ":" + mirrorPort; }
};

Endpoints& endpoints();
// The compiled-in defaults.
Endpoints defaultEndpoints();

// Called once by main() before anything else: the release build keeps the
// compiled-in addresses, the dev build reads KV_DEV_* overrides.
void configureEndpointsFromBuild();

}  // namespace kv
