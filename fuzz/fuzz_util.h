// Small helpers shared by the fuzz targets: splitting one input into several
// fields so a single byte string can drive functions with more than one
// argument.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace kvfuzz {

inline std::string_view asText(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Takes the text up to the next NUL byte (or everything left) and drops it
// from rest, so "a\0b\0c" splits into "a", "b" and "c".
inline std::string takeField(std::string_view& rest) {
  size_t cut = rest.find('\0');
  std::string field(rest.substr(0, cut));
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return field;
}

// Keeps the size of the largest input the target has run, in the file named
// by KV_FUZZ_LARGEST when set (scripts/fuzz.sh reports it), so a run shows
// how far its inputs actually grew.
inline void noteSize(size_t size) {
  static size_t largest = 0;
  static const char* file = std::getenv("KV_FUZZ_LARGEST");
  if (size <= largest) return;
  largest = size;
  if (file == nullptr) return;
  if (FILE* f = std::fopen(file, "w")) {
    std::fprintf(f, "%zu\n", largest);
    std::fclose(f);
  }
}

}  // namespace kvfuzz
