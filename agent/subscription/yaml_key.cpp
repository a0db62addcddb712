#include "subscription/yaml_key.h"

#include <cstdint>
#include <optional>

#include "core/unicode.h"

namespace kv {

namespace {

using Kind = TopLevelLine::Kind;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool blankOrEnd(std::string_view s, size_t i) { return i >= s.size() || isBlank(s[i]); }
size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Scalar {
  enum class Status { Ok, NotOnThisLine, Invalid } status = Status::Ok;
  std::string text;
  size_t end = 0;  // index after the scalar
};

// A double-quoted scalar at s[i] == '"', escapes decoded.
Scalar doubleQuoted(std::string_view s, size_t i) {
  Scalar r;
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      r.end = i + 1;
      return r;
    }
    if (c != '\\') {
      r.text += c;
      continue;
    }
    if (++i >= s.size()) break;  // an escaped line break: the scalar goes on below
    int digits = 0;
    switch (s[i]) {
      case '0':
        r.text += '\0';
        break;
      case 'a':
        r.text += '\a';
        break;
      case 'b':
        r.text += '\b';
        break;
      case 't':
      case '\t':
        r.text += '\t';
        break;
      case 'n':
        r.text += '\n';
        break;
      case 'v':
        r.text += '\v';
        break;
      case 'f':
        r.text += '\f';
        break;
      case 'r':
        r.text += '\r';
        break;
      case 'e':
        r.text += '\x1B';
        break;
      case ' ':
        r.text += ' ';
        break;
      case '"':
        r.text += '"';
        break;
      case '/':
        r.text += '/';
        break;
      case '\\':
        r.text += '\\';
        break;
      case 'N':
        appendUTF8(r.text, 0x85);
        break;
      case '_':
        appendUTF8(r.text, 0xA0);
        break;
      case 'L':
        appendUTF8(r.text, 0x2028);
        break;
      case 'P':
        appendUTF8(r.text, 0x2029);
        break;
      case 'x':
        digits = 2;
        break;
      case 'u':
        digits = 4;
        break;
      case 'U':
        digits = 8;
        break;
      default:
        r.status = Scalar::Status::Invalid;
        return r;
    }
    if (digits == 0) continue;
    uint32_t cp = 0;
    for (int d = 0; d < digits; ++d) {
      int v = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      if (v < 0) {
        r.status = Scalar::Status::Invalid;
        return r;
      }
      cp = cp * 16 + static_cast<uint32_t>(v);
      ++i;
    }
    if (cp > 0x10FFFF) {
      r.status = Scalar::Status::Invalid;
      return r;
    }
    appendUTF8(r.text, cp);
  }
  r.status = Scalar::Status::NotOnThisLine;
  return r;
}

// A single-quoted scalar at s[i] == '\'', where '' stands for one quote.
Scalar singleQuoted(std::string_view s, size_t i) {
  Scalar r;
  for (++i; i < s.size(); ++i) {
    if (s[i] != '\'') {
      r.text += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\'') {
      r.text += '\'';
      ++i;
    } else {
      r.end = i + 1;
      return r;
    }
  }
  r.status = Scalar::Status::NotOnThisLine;
  return r;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isStringTag(std::string_view tag) { return tag == "!" || tag == "!!str" || tag == "!<tag:yaml.org,2002:str>"; }

// The key after "? " (explicit) or at the line's start (implicit), from s[i].
TopLevelLine readKey(std::string_view s, size_t i, bool explicitKey) {
  TopLevelLine out;
  // Node properties in front of the key: an anchor and a tag, in either order.
  bool otherTag = false;
  while (i < s.size() && (s[i] == '&' || s[i] == '!')) {
    size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (s[start] == '!' && !isStringTag(s.substr(start, i - start))) otherTag = true;
    i = skipBlanks(s, i);
  }
  auto result = [&](std::string key) {
    out.kind = otherTag ? Kind::Unreadable : (explicitKey ? Kind::ExplicitKey : Kind::Key);
    if (!otherTag) out.key = std::move(key);
    return out;
  };
  if (i >= s.size() || s[i] == '#') {
    // Properties alone: they belong to a node on the lines below.
    out.kind = explicitKey ? Kind::Unreadable : Kind::Other;
    return out;
  }
  const char c = s[i];
  if (c == '*') {
    // An alias stands for a node defined elsewhere: its text is not here.
    if (explicitKey || s.find(':', i) != std::string_view::npos) out.kind = Kind::Unreadable;
    return out;
  }
  if (c == '"' || c == '\'') {
    Scalar q = c == '"' ? doubleQuoted(s, i) : singleQuoted(s, i);
    if (q.status == Scalar::Status::Invalid) {
      out.kind = Kind::Unreadable;
      return out;
    }
    if (q.status == Scalar::Status::NotOnThisLine) {
      // An implicit key never spans lines, so this is no key; an explicit one may.
      out.kind = explicitKey ? Kind::Unreadable : Kind::Other;
      return out;
    }
    if (explicitKey) return result(std::move(q.text));
    size_t j = skipBlanks(s, q.end);
    // After a quoted key the colon needs no blank behind it ("a":b).
    if (j < s.size() && s[j] == ':') return result(std::move(q.text));
    return out;
  }
  if (c == '{' || c == '[') {
    // A flow collection as a key is no text key; as a value line it is no key.
    if (explicitKey) out.kind = Kind::Unreadable;
    return out;
  }
  // A plain scalar: up to ": " (or ":" at the end) for an implicit key, to
  // the end of the line for an explicit one; " #" starts a comment.
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] == '#' && j > i && isBlank(s[j - 1])) {
      if (explicitKey) return result(std::string(trimRightBlanks(s.substr(i, j - i))));
      return out;
    }
    if (!explicitKey && s[j] == ':' && blankOrEnd(s, j + 1)) {
      return result(std::string(trimRightBlanks(s.substr(i, j - i))));
    }
    if (explicitKey && s[j] == ':' && blankOrEnd(s, j + 1)) {
      // "? a: b" makes a mapping the key: no text key.
      out.kind = Kind::Unreadable;
      return out;
    }
  }
  if (explicitKey) return result(std::string(trimRightBlanks(s.substr(i))));
  return out;
}

}  // namespace

TopLevelLine readTopLevelLine(std::string_view line) {
  TopLevelLine out;
  if (line.empty()) return out;
  const char c = line[0];
  if (c == '#' || c == '%') return out;  // comment, directive
  if ((line.starts_with("---") || line.starts_with("...")) && blankOrEnd(line, 3)) return out;
  if (c == '-' && blankOrEnd(line, 1)) return out;  // a list entry
  if (c == ':' && blankOrEnd(line, 1)) {
    out.kind = Kind::ExplicitValue;
    return out;
  }
  if (c == '?' && blankOrEnd(line, 1)) return readKey(line, skipBlanks(line, 1), true);
  return readKey(line, 0, false);
}

}  // namespace kv
