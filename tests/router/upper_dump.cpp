// Prints the agent's Unicode upper-casing of every code point that changes,
// one "XXXX YYYY" line (hex) each, then the upper-cased sample names given as
// arguments. scripts/router-test.sh compares what the static router programs
// print in their empty roots with what the development build prints here.
#include <cstdio>

#include "core/unicode.h"

int main(int argc, char** argv) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char32_t up = kv::toUpper(cp);
    if (up != cp) std::printf("%X %X\n", static_cast<unsigned>(cp), static_cast<unsigned>(up));
  }
  for (int i = 1; i < argc; ++i) std::printf("%s\n", kv::toUpperUTF8(argv[i]).c_str());
  return 0;
}
