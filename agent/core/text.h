// White-space trimming of text from users and peers: the ASCII blanks
// plus the Unicode white-space characters (NEL, NBSP, the U+2000 block ...),
// so a pasted link or code with a stray non-breaking space still trims.
#pragma once

#include <string_view>

namespace kv {

std::string_view trimSpace(std::string_view s);

}  // namespace kv
