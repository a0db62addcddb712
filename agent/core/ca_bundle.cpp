// Where HTTPS requests find the CA certificates they verify servers with.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/endpoints.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/platform.h"

namespace kv::http {

CATrust caTrust() {
  if (const std::string& extra = endpoints().extraCAFile; !extra.empty()) return {extra, ""};
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && ::access(file, R_OK) == 0) {
    return {file, ""};
  }
  for (const char* path : kCABundles) {
    if (::access(path, R_OK) == 0) return {path, ""};
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR");
      dir != nullptr && *dir != '\0' && ::access(dir, R_OK | X_OK) == 0) {
    return {"", dir};
  }
  return {};
}

std::string caBundle() { return caTrust().file; }

std::string caMissingWarning() {
  if (caTrust().found()) return "";
  // Debian and other plain Linux hosts call the package ca-certificates.
  const char* package = DetectPlatform() == "linux" ? "ca-certificates" : "ca-bundle";
  return std::string("не найден набор корневых сертификатов: установите ") + package;
}

void logMissingCABundle() {
  if (caTrust().found()) return;
  std::string tried = "$SSL_CERT_FILE";
  for (const char* path : kCABundles) tried += ", " + std::string(path);
  tried += ", $SSL_CERT_DIR";
  log::line("no CA bundle found (" + tried + "): HTTPS requests cannot be verified and will fail");
}

}  // namespace kv::http
