// The panel file server over the embedded "web" folder.
#pragma once

#include "api/http_types.h"

namespace kv::api {

// "/" serves index.html, "/index.html" redirects to "/", the other files by
// name with the content type of their extension; every other path is 404
// "404 page not found" as plain text. No Last-Modified is sent. A client
// that accepts gzip gets the stored compressed form (Content-Encoding:
// gzip), any other the plain bytes; both with an ETag of the form sent,
// "Cache-Control: no-cache" and "Vary: Accept-Encoding". An If-None-Match
// that names the file's current content in either form is answered 304.
void servePanelFile(const Request& req, Response& res);

// Whether an Accept-Encoding header value accepts gzip: "gzip" (or
// "x-gzip"), else "*", listed with a q value above 0.
bool acceptsGzip(std::string_view acceptEncoding);
// Whether an If-None-Match header value names `tag` (weak comparison), or is "*".
bool matchesTag(std::string_view ifNoneMatch, std::string_view tag);

// Content type by file extension.
std::string contentTypeFor(std::string_view name);

}  // namespace kv::api
