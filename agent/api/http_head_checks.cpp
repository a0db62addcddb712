#include "api/http_head_checks.h"

#include <cctype>
#include <cstdint>
#include <cstring>

namespace kv::api {

namespace {

// A header name must be a token (RFC 9110): no blank before the colon, no
// separators, nothing a folded line left in it.
bool isToken(std::string_view s) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && kMarks.find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// libmicrohttpd before its strictness levels (0.9.x) takes an obsolete folded
// line in, gluing its text onto the header's name in a fresh copy: "X-A: b",
// " c" reads as "X-Ac: b". Every other name stays where it was read, its
// value right after its colon (and blanks). A name that is not followed by
// its own value is such a glued one. (Later versions refuse folded lines
// themselves; see serve().)
bool gluedByFolding([[maybe_unused]] const char* key, [[maybe_unused]] const char* value) {
#if MHD_VERSION < 0x00097701
  constexpr uintptr_t kMostBlanks = 256;
  const uintptr_t afterColon = reinterpret_cast<uintptr_t>(key) + std::strlen(key) + 1;
  const uintptr_t at = reinterpret_cast<uintptr_t>(value);
  if (at < afterColon || at - afterColon > kMostBlanks) return true;
  for (const char* p = key + (afterColon - reinterpret_cast<uintptr_t>(key)); p < value; ++p) {
    if (*p != ' ' && *p != '\t') return true;
  }
#endif
  return false;
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

MHD_Result collectHeader(void* scanArg, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* scan = static_cast<HeaderScan*>(scanArg);
  scan->headers->emplace(key, value != nullptr ? value : "");
  if (!isToken(key) || (value != nullptr && gluedByFolding(key, value))) scan->malformed = true;
  return MHD_YES;
}

// Whether the head says unambiguously whom it is for and where its body
// ends: one Host (HTTP/1.1 must name it), one body framing (chunked alone,
// or lengths that agree). A head that two readers could take two ways is
// refused rather than guessed at.
bool unambiguous(const Request& req, std::string_view version) {
  size_t hosts = 0, encodings = 0;
  const std::string* length = nullptr;
  bool lengthsDiffer = false;
  std::string encoding;
  for (const auto& [name, value] : req.headers) {
    if (sameName(name, "Host")) {
      ++hosts;
    } else if (sameName(name, "Transfer-Encoding")) {
      ++encodings;
      encoding = value;
    } else if (sameName(name, "Content-Length")) {
      if (length != nullptr && *length != value) lengthsDiffer = true;
      length = &value;
    }
  }
  if (hosts > 1 || (hosts == 0 && version == "HTTP/1.1")) return false;
  if (lengthsDiffer) return false;
  if (encodings > 0 && (encodings > 1 || length != nullptr || !sameName(encoding, "chunked"))) return false;
  return true;
}

}  // namespace kv::api
