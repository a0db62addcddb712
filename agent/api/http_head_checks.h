// Strict reading of a request head: a head that two readers could take two
// ways (a header name with a blank, a folded line, two Hosts, a body framed
// twice) is refused rather than guessed at.
#pragma once

#include <microhttpd.h>

#include <map>
#include <string>
#include <string_view>

#include "api/http_types.h"

namespace kv::api {

// Header names compared as HTTP compares them (ASCII case ignored).
bool sameName(std::string_view a, std::string_view b);

// The headers of a request head, and whether any of them was malformed.
struct HeaderScan {
  std::multimap<std::string, std::string>* headers;
  bool malformed = false;
};

// MHD_get_connection_values callback: collects one header into a HeaderScan.
MHD_Result collectHeader(void* scanArg, MHD_ValueKind kind, const char* key, const char* value);

// Whether the head names one host (HTTP/1.1 must) and one body framing.
bool unambiguous(const Request& req, std::string_view version);

}  // namespace kv::api
