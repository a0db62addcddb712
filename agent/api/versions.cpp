#include "api/versions.h"

#include <curl/curl.h>
#include <mbedtls/version.h>
#include <microhttpd.h>
#include <yaml.h>

#include "core/platform.h"

namespace kv::api {

std::vector<std::string> libraryVersions() {
#ifdef MBEDTLS_VERSION_C
  char mbedtls[18] = {0};  // the size mbedtls_version_get_string asks for (at least 9)
  mbedtls_version_get_string(mbedtls);
#else
  const char* mbedtls = MBEDTLS_VERSION_STRING;
#endif
  return {
      curl_version(),
      std::string("libmicrohttpd/") + MHD_get_version(),
      std::string("mbedTLS/") + mbedtls,
      std::string("libyaml/") + yaml_get_version_string(),
  };
}

std::string agentVersion() { return std::string("kelvanor-router ") + kAgentVersion + " arch=" + kArch; }

std::string versionLine() {
  std::string out = agentVersion();
  for (const auto& lib : libraryVersions()) out += "; " + lib;
  return out;
}

}  // namespace kv::api
