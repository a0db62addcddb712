// Unicode upper-casing of UTF-8 text (simple case mapping, every script).
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Upper-cases each character by its Unicode simple mapping ("авто" ->
// "АВТО"); bytes that are not valid UTF-8 pass through unchanged.
std::string toUpperUTF8(std::string_view text);

}  // namespace kv
