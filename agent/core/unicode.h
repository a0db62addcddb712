// UTF-8: upper-casing (simple case mapping, every script) and encoding.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Upper-cases each character by its Unicode simple mapping ("авто" ->
// "АВТО"); bytes that are not valid UTF-8 pass through unchanged. The
// mapping is compiled in (no locale is consulted).
std::string toUpperUTF8(std::string_view text);

// The simple upper-case mapping of one code point (itself when it has none).
char32_t toUpper(char32_t c);

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void appendUTF8(std::string& out, char32_t cp);

}  // namespace kv
