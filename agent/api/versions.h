// What runs: the agent's version and architecture and the libraries it runs
// with, as each names itself at run time (a package build links the router's
// shared libraries, whose versions need not be the headers').
#pragma once

#include <string>
#include <vector>

namespace kv::api {

// One entry per library, "name/version" ("libmicrohttpd/1.0.1"); libcurl's
// own text names its TLS library too ("libcurl/8.14.1 mbedTLS/3.6.6").
std::vector<std::string> libraryVersions();

// "kelvanor-router 2.5.0 arch=arm64": the first line of -version.
std::string agentVersion();

// The start-up log's line: the agent's version, then the libraries, "; "
// between them.
std::string versionLine();

}  // namespace kv::api
