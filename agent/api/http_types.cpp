#include "api/http_types.h"

#include <cctype>

namespace kv::api {

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return "";
}

void Response::setHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (h.first == name) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

namespace {
template <class J>
void write(Response& res, int status, const J& value) {
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.status = status;
  res.body = encodeJSON(value);
  res.body.push_back('\n');
}
}  // namespace

void writeJSON(Response& res, int status, const Json& value) { write(res, status, value); }
void writeJSON(Response& res, int status, const OrderedJson& value) { write(res, status, value); }

void writeError(Response& res, int status, const std::string& text) { writeJSON(res, status, Json{{"error", text}}); }

bool requireMethod(const Request& req, Response& res, std::string_view method) {
  if (req.method == method) return true;
  writeError(res, 405, "method not allowed");
  return false;
}

}  // namespace kv::api
