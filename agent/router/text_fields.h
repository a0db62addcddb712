// Small text helpers for the router's system files and tool output: ASCII
// white space only (the kernel, dnsmasq and uci write nothing else).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kv::text {

bool isSpace(char c);
// Without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// The fields between runs of white space (none for a blank text).
std::vector<std::string_view> splitFields(std::string_view s);
std::string toLowerASCII(std::string_view s);
// The pieces between "\n" separators (a final empty piece included).
std::vector<std::string_view> splitLines(std::string_view s);

}  // namespace kv::text
