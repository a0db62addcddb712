// The panel file server over the embedded "web" folder.
#pragma once

#include "api/http_types.h"

namespace kv::api {

// "/" serves index.html, "/index.html" redirects to "/", the other files by
// name with the content type of their extension; every other path is 404
// "404 page not found" as plain text. No Last-Modified is sent.
void servePanelFile(const Request& req, Response& res);

// Content type by file extension.
std::string contentTypeFor(std::string_view name);

}  // namespace kv::api
