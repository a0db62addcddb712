#include "core/go_fold.h"

namespace kv {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool foldsTo(std::string_view name, std::string_view asciiName) {
  constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A
  size_t i = 0;
  for (char want : asciiName) {
    if (i >= name.size()) return false;
    const char lower = lowerASCII(want);
    if (static_cast<unsigned char>(name[i]) < 0x80) {
      if (lowerASCII(name[i]) != lower) return false;
      ++i;
    } else if (lower == 's' && name.substr(i, 2) == kLongS) {
      i += 2;
    } else if (lower == 'k' && name.substr(i, 3) == kKelvin) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == name.size();
}

}  // namespace kv
