// The compact JSON document of the sing-box patch against nlohmann, the
// strict reader: both accept the same documents of valid UTF-8 (the compact
// one may also take invalid UTF-8 and lone surrogates, never anything
// else), and where both read a document, writing it out gives the same
// values (numbers compared as the doubles they travel as). Writing what was
// written changes nothing.
#include "core/json_view.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/json_util.h"
#include "fuzz_util.h"

namespace {

bool sameValues(const kv::Json& a, const kv::Json& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>(), y = b.get<double>();
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !sameValues(it.value(), jt.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!sameValues(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Bytes the compact reader takes where the strict one refuses: a byte of
// 0x80 and up (invalid UTF-8) or a \u escape (a lone surrogate).
bool mayTakeMore(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return true;
  }
  return text.find("\\u") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kvfuzz::noteSize(size);
  const std::string_view text = kvfuzz::asText(data, size);
  auto view = kv::JSONView::parse(text);
  auto strict = kv::parseJSON(text);  // depth-checked like the view
  // nlohmann stops reading at a NUL byte outside a string ("2\0x" reads as
  // 2); the compact reader, like the cores' Go reader, refuses what follows.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (strict && !view && !nul) std::abort();
  if (view && !strict && !mayTakeMore(text)) std::abort();
  if (!view) return 0;

  std::string out;
  if (!kv::writePretty(*view, {}, out, 64u << 20)) return 0;
  auto again = kv::JSONView::parse(out);
  if (!again) std::abort();
  std::string out2;
  if (!kv::writePretty(*again, {}, out2, 64u << 20) || out2 != out) std::abort();
  if (strict && !nul) {
    auto written = kv::parseJSON(out);
    if (!written || !sameValues(*written, *strict)) std::abort();
  }
  return 0;
}
