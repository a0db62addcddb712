#include "core/json_view.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <deque>

#include "core/unicode.h"

namespace kv {

namespace {

// Length of the UTF-8 sequence at p and whether it is well formed; for an
// ill-formed one, the length of its maximal subpart (at least 1), which
// becomes one U+FFFD.
struct UTF8Seq {
  size_t len;
  bool valid;
};

UTF8Seq utf8At(const unsigned char* p, size_t avail) {
  const unsigned c = p[0];
  if (c < 0x80) return {1, true};
  size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    need = 2;
  } else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 3;
  } else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (i >= avail || p[i] < lo || p[i] > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {need + 1, true};
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + static_cast<uint32_t>(hexDigit(p[i]));
  return v;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describe(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char* hex = "0123456789abcdef";
  return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

double toDouble(std::string_view literal, bool* overflow) {
  char small[64];
  std::string big;
  const char* s;
  if (literal.size() < sizeof small) {
    std::copy(literal.begin(), literal.end(), small);
    small[literal.size()] = '\0';
    s = small;
  } else {
    big.assign(literal);
    s = big.c_str();
  }
  errno = 0;
  double d = std::strtod(s, nullptr);  // the agent never changes LC_NUMERIC from "C"
  if (overflow != nullptr) *overflow = errno == ERANGE && std::isinf(d);
  return d;
}

// Escapes decoded text for a JSON string the way encodeJSON does: quote,
// backslash and control bytes escaped, "<", ">", "&", U+2028 and U+2029 as
// \u escapes, invalid UTF-8 as U+FFFD, everything else as it is.
void appendEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&](size_t to) {
    if (to > run) out.append(s.data() + run, to - run);
  };
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      UTF8Seq seq = utf8At(p + i, n - i);
      if (!seq.valid) {
        flush(i);
        out += kReplacement;
        i += seq.len;
        run = i;
      } else if (seq.len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
        flush(i);
        out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
        run = i;
      } else {
        i += seq.len;
      }
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        break;
    }
    if (esc != nullptr) {
      flush(i);
      out += esc;
      run = ++i;
    } else if (c < 0x20) {
      flush(i);
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
      run = ++i;
    } else {
      ++i;
    }
  }
  flush(n);
}

}  // namespace

// ---------------------------------------------------------------- parsing

class JSONViewParser {
 public:
  JSONViewParser(std::string_view text, const JSONView::Limits& limits)
      : s_(text), maxDepth_(limits.maxDepth), maxValues_(limits.maxValues), firstOnly_(limits.firstValueOnly) {}

  Result<JSONView> run() {
    if (s_.size() > JSONView::kPosMask) return fail("json: document larger than 512 MiB");
    JSONView v;
    v.text_ = s_;
    // Every value takes at least two bytes of text but the last, so this
    // never reallocates; pages of it that are never written are never used.
    v.nodes_.reserve(std::min(s_.size() / 2 + 2, maxValues_));
    nodes_ = &v.nodes_;
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    if (auto st = document(); !st) return fail(st.error());
    return v;
  }

 private:
  using Type = JSONView::Type;

  Status error(const std::string& what) const { return fail("json: " + what + " at byte " + std::to_string(i_)); }
  Status unexpected(const std::string& context) const {
    if (i_ >= s_.size()) return fail("json: unexpected end of JSON input");
    return error("invalid character " + describe(s_[i_]) + " " + context);
  }
  void skipWhite() {
    while (i_ < s_.size() && isWhite(s_[i_])) ++i_;
  }
  // Room for one more value.
  Status room() const {
    if (nodes_->size() < maxValues_) return {};
    return fail("json: document has more than " + std::to_string(maxValues_) + " values");
  }
  uint32_t add(Type t, size_t pos, uint32_t aux) {
    nodes_->push_back({static_cast<uint32_t>(pos) | (static_cast<uint32_t>(t) << JSONView::kTypeShift), aux});
    return static_cast<uint32_t>(nodes_->size() - 1);
  }

  Status document() {
    // The open arrays and objects, innermost last; each is the index of its node.
    std::vector<uint32_t> open;
    open.reserve(16);
    skipWhite();
    for (;;) {
      // A value.
      if (i_ >= s_.size()) return unexpected("");
      if (auto st = room(); !st) return st;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        if (static_cast<int>(open.size()) >= maxDepth_) {
          return fail("json: document nested deeper than " + std::to_string(maxDepth_) + " levels");
        }
        const bool object = c == '{';
        open.push_back(add(object ? Type::Object : Type::Array, i_, 0));
        ++i_;
        skipWhite();
        if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          (*nodes_)[open.back()].aux = static_cast<uint32_t>(nodes_->size());
          open.pop_back();
        } else {
          if (object) {
            if (auto st = key(); !st) return st;
          }
          continue;
        }
      } else if (c == '"') {
        if (auto st = string(); !st) return st;
      } else if (c == '-' || isDigit(c)) {
        if (auto st = number(); !st) return st;
      } else if (auto st = literal(); !st) {
        return st;
      }
      // After a value: close what ends here, then the next element or member.
      for (;;) {
        skipWhite();
        if (open.empty()) {
          if (i_ < s_.size() && !firstOnly_) return unexpected("after top-level value");
          return {};
        }
        const bool object = JSONView::Type((*nodes_)[open.back()].posType >> JSONView::kTypeShift) == Type::Object;
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          skipWhite();
          if (object) {
            if (auto st = key(); !st) return st;
          }
          break;
        }
        if (i_ < s_.size() && s_[i_] == (object ? '}' : ']')) {
          ++i_;
          (*nodes_)[open.back()].aux = static_cast<uint32_t>(nodes_->size());
          open.pop_back();
          continue;
        }
        return unexpected(object ? "after object key:value pair" : "after array element");
      }
    }
  }

  // A member's name and its colon; leaves i_ at the value.
  Status key() {
    if (i_ >= s_.size() || s_[i_] != '"') return unexpected("looking for beginning of object key string");
    if (auto st = room(); !st) return st;
    if (auto st = string(); !st) return st;
    skipWhite();
    if (i_ >= s_.size() || s_[i_] != ':') return unexpected("after object key");
    ++i_;
    skipWhite();
    return {};
  }

  Status string() {
    const size_t start = i_;
    uint32_t flags = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s_.data());
    const size_t n = s_.size();
    ++i_;
    for (;;) {
      if (i_ >= n) return fail("json: unexpected end of JSON input");
      const unsigned char c = p[i_];
      if (c == '"') break;
      if (c == '\\') {
        flags |= JSONView::kHasEscape;
        if (i_ + 1 >= n) return fail("json: unexpected end of JSON input");
        const char e = s_[i_ + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; ++k) {
            if (i_ + k >= n) return fail("json: unexpected end of JSON input");
            if (hexDigit(s_[i_ + k]) < 0) {
              i_ += k;
              return unexpected("in \\u hexadecimal character escape");
            }
          }
          i_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          ++i_;
          return unexpected("in string escape code");
        }
        i_ += 2;
        continue;
      }
      if (c < 0x20) return unexpected("in string literal");
      if (c >= 0x80) {
        UTF8Seq seq = utf8At(p + i_, n - i_);
        if (!seq.valid) {
          flags |= JSONView::kBadUTF8;
        } else if (seq.len == 3 && c == 0xE2 && p[i_ + 1] == 0x80 && (p[i_ + 2] == 0xA8 || p[i_ + 2] == 0xA9)) {
          flags |= JSONView::kNeedsEscape;
        }
        i_ += seq.len;
        continue;
      }
      if (c == '<' || c == '>' || c == '&') flags |= JSONView::kNeedsEscape;
      ++i_;
    }
    ++i_;  // the closing quote
    add(Type::String, start, flags | static_cast<uint32_t>(i_ - start));
    return {};
  }

  Status number() {
    const size_t start = i_;
    const size_t n = s_.size();
    bool exponent = false;
    if (s_[i_] == '-') ++i_;
    if (i_ >= n) return fail("json: unexpected end of JSON input");
    if (s_[i_] == '0') {
      ++i_;
    } else if (isDigit(s_[i_])) {
      while (i_ < n && isDigit(s_[i_])) ++i_;
    } else {
      return unexpected("in numeric literal");
    }
    if (i_ < n && s_[i_] == '.') {
      ++i_;
      if (i_ >= n || !isDigit(s_[i_])) return unexpected("after decimal point in numeric literal");
      while (i_ < n && isDigit(s_[i_])) ++i_;
    }
    if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
      exponent = true;
      ++i_;
      if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= n || !isDigit(s_[i_])) return unexpected("in exponent of numeric literal");
      while (i_ < n && isDigit(s_[i_])) ++i_;
    }
    const std::string_view literal = s_.substr(start, i_ - start);
    if (exponent || literal.size() > 300) {
      bool overflow = false;
      (void)toDouble(literal, &overflow);
      if (overflow) {
        return fail("json: number " + std::string(literal.substr(0, 40)) + " out of range at byte " +
                    std::to_string(start));
      }
    }
    add(Type::Number, start, static_cast<uint32_t>(literal.size()));
    return {};
  }

  Status literal() {
    struct Word {
      std::string_view text;
      Type type;
    };
    for (const Word& w : {Word{"true", Type::True}, Word{"false", Type::False}, Word{"null", Type::Null}}) {
      if (s_[i_] != w.text[0]) continue;
      for (size_t k = 1; k < w.text.size(); ++k) {
        if (i_ + k >= s_.size()) return fail("json: unexpected end of JSON input");
        if (s_[i_ + k] != w.text[k]) {
          i_ += k;
          return unexpected("in literal " + std::string(w.text) + " (expecting " + describe(w.text[k]) + ")");
        }
      }
      add(w.type, i_, 0);
      i_ += w.text.size();
      return {};
    }
    return unexpected("looking for beginning of value");
  }

  std::string_view s_;
  int maxDepth_;
  size_t maxValues_;
  bool firstOnly_;
  size_t i_ = 0;
  std::vector<JSONView::Item>* nodes_ = nullptr;
};

Result<JSONView> JSONView::parse(std::string_view text, int maxDepth) {
  return JSONViewParser(text, Limits{.maxDepth = maxDepth}).run();
}

Result<JSONView> JSONView::parse(std::string_view text, const Limits& limits) {
  return JSONViewParser(text, limits).run();
}

// ---------------------------------------------------------------- reading

std::string_view typeName(JSONView::Type t) {
  switch (t) {
    case JSONView::Type::Null:
      return "null";
    case JSONView::Type::False:
    case JSONView::Type::True:
      return "boolean";
    case JSONView::Type::Number:
      return "number";
    case JSONView::Type::String:
      return "string";
    case JSONView::Type::Array:
      return "array";
    case JSONView::Type::Object:
      return "object";
  }
  return "value";
}

std::string_view JSONView::token(Node n) const {
  const Item& it = nodes_[n];
  switch (type(n)) {
    case Type::String:
      return text_.substr(pos(n), it.aux & kLenMask);
    case Type::Number:
      return text_.substr(pos(n), it.aux);
    case Type::True:
      return "true";
    case Type::False:
      return "false";
    case Type::Null:
      return "null";
    case Type::Array:
    case Type::Object:
      return text_.substr(pos(n), 1);
  }
  return {};
}

void JSONView::appendString(Node n, std::string& out) const {
  const uint32_t aux = nodes_[n].aux;
  std::string_view raw = text_.substr(pos(n) + 1, (aux & kLenMask) - 2);
  if ((aux & (kHasEscape | kBadUTF8)) == 0) {
    out += raw;
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const size_t len = raw.size();
  for (size_t i = 0; i < len;) {
    const unsigned char c = p[i];
    if (c == '\\') {
      const char e = raw[i + 1];
      if (e != 'u') {
        switch (e) {
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          default:
            out += e;
            break;  // '"', '\\', '/'
        }
        i += 2;
        continue;
      }
      uint32_t cp = hex4(raw.data() + i + 2);
      i += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= len && raw[i] == '\\' && raw[i + 1] == 'u') {
        uint32_t low = hex4(raw.data() + i + 2);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          appendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
          i += 6;
          continue;
        }
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        out += kReplacement;  // a lone surrogate
      } else {
        appendUTF8(out, cp);
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    UTF8Seq seq = utf8At(p + i, len - i);
    if (seq.valid) {
      out.append(raw.data() + i, seq.len);
    } else {
      out += kReplacement;
    }
    i += seq.len;
  }
}

bool JSONView::stringIs(Node n, std::string_view s) const {
  if (type(n) != Type::String) return false;
  const uint32_t aux = nodes_[n].aux;
  if ((aux & (kHasEscape | kBadUTF8)) == 0) return text_.substr(pos(n) + 1, (aux & kLenMask) - 2) == s;
  return string(n) == s;
}

double JSONView::number(Node n) const { return toDouble(token(n), nullptr); }

std::optional<long long> JSONView::integer(Node n) const {
  if (type(n) != Type::Number) return std::nullopt;
  const std::string_view t = token(n);
  long long v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

OrderedJson JSONView::toJSON(Node n) const {
  switch (type(n)) {
    case Type::Null:
      return nullptr;
    case Type::False:
      return false;
    case Type::True:
      return true;
    case Type::Number:
      if (auto i = integer(n)) return *i;
      return number(n);
    case Type::String:
      return string(n);
    case Type::Array: {
      OrderedJson out = OrderedJson::array();
      forEachElement(n, [&](Node e) { out.push_back(toJSON(e)); });
      return out;
    }
    case Type::Object: {
      OrderedJson out = OrderedJson::object();
      // A later duplicate replaces the earlier value in its place.
      forEachMember(n, [&](Node k, Node v) { out[string(k)] = toJSON(v); });
      return out;
    }
  }
  return nullptr;
}

std::optional<JSONView::Node> JSONView::member(Node obj, std::string_view key) const {
  if (type(obj) != Type::Object) return std::nullopt;
  std::optional<Node> found;
  for (Node k = obj + 1; k < end(obj); k = end(k + 1)) {
    if (stringIs(k, key)) found = k + 1;
  }
  return found;
}

std::optional<JSONView::Node> JSONView::member(Node obj, std::string_view key, Type t) const {
  auto m = member(obj, key);
  if (m && type(*m) == t) return m;
  return std::nullopt;
}

// ---------------------------------------------------------------- writing

void appendShortestNumber(std::string& out, double d) {
  if (d == 0 || !std::isfinite(d)) {
    out += '0';
    return;
  }
  char buf[48];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));  // "-1.2345e+19", shortest digits
  const bool negative = s.front() == '-';
  if (negative) s.remove_prefix(1);
  const size_t e = s.find('e');
  const std::string_view mantissa = s.substr(0, e);
  std::string_view expText = s.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (negative) out += '-';
  const double a = std::fabs(d);
  if (a >= 1e-6 && a < 1e21) {
    const long point = exp + 1;  // digits before the decimal point
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<size_t>(point - count), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    }
    return;
  }
  out += mantissa;
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
}

class JSONViewWriter {
 public:
  JSONViewWriter(const JSONView& doc, const JSONEdits& edits, std::string& out, size_t maxBytes)
      : doc_(doc), edits_(edits), out_(out), max_(maxBytes) {}

  Status run() {
    if (doc_.nodeCount() == 0) return fail("json: empty document");
    stack_.reserve(16);
    if (auto st = value(0, 0); !st) return st;
    while (!stack_.empty()) {
      if (out_.size() > max_) return tooBig();
      Frame& f = stack_.back();
      const int depth = static_cast<int>(stack_.size());
      if (f.object) {
        if (f.next == f.members.size()) {
          close(f, '}');
          continue;
        }
        const Member m = f.members[f.next++];
        separator(f, depth);
        writeKey(m);
        out_ += ": ";
        if (m.generated != nullptr) {
          generated(*m.generated, depth);
        } else if (auto st = value(m.value, depth); !st) {
          return st;
        }
      } else {
        if (f.child < f.end) {
          const JSONView::Node c = f.child;
          f.child = doc_.end(c);
          if (edits_.dropped.contains(c)) continue;
          separator(f, depth);
          if (auto st = value(c, depth); !st) return st;
        } else if (f.appended != nullptr && f.appendedNext < f.appended->size()) {
          separator(f, depth);
          generated((*f.appended)[f.appendedNext++], depth);
        } else {
          close(f, ']');
        }
      }
    }
    if (out_.size() > max_) return tooBig();
    return {};
  }

 private:
  using Node = JSONView::Node;
  using Type = JSONView::Type;
  struct Member {
    std::string_view key;
    Node keyNode;  // kNoNode for a member set by an edit
    Node value;
    const Json* generated;
  };
  struct Frame {
    bool object = false;
    bool first = true;
    std::vector<Member> members;
    size_t next = 0;
    Node child = 0, end = 0;
    const std::vector<Json>* appended = nullptr;
    size_t appendedNext = 0;
    std::deque<std::string> decodedKeys;  // keys whose text differs from their bytes
  };
  static constexpr Node kNoNode = 0xFFFFFFFF;

  Status tooBig() const { return fail("json: patched document larger than " + std::to_string(max_ >> 20) + " MiB"); }

  void indent(int depth) { out_.append(static_cast<size_t>(depth) * 2, ' '); }
  void separator(Frame& f, int depth) {
    out_ += f.first ? "\n" : ",\n";
    f.first = false;
    indent(depth);
  }
  void close(Frame& f, char bracket) {
    if (!f.first) {
      out_ += '\n';
      indent(static_cast<int>(stack_.size()) - 1);
    }
    out_ += bracket;
    stack_.pop_back();
  }

  void writeKey(const Member& m) {
    if (m.keyNode != kNoNode && (doc_.nodes_[m.keyNode].aux & ~JSONView::kLenMask) == 0) {
      out_ += doc_.token(m.keyNode);
      return;
    }
    out_ += '"';
    appendEscaped(out_, m.key);
    out_ += '"';
  }

  // Writes a scalar, or opens an array or object (pushing its frame).
  Status value(Node n, int depth) {
    switch (doc_.type(n)) {
      case Type::Null:
      case Type::True:
      case Type::False:
        out_ += doc_.token(n);
        return {};
      case Type::Number:
        number(n);
        return {};
      case Type::String:
        string(n);
        return {};
      case Type::Array:
        openArray(n, depth);
        return {};
      case Type::Object:
        openObject(n, depth);
        return {};
    }
    return {};
  }

  void number(Node n) {
    std::string_view t = doc_.token(n);
    // Up to 15 digits an integer is exact as a double and written as it is.
    const bool negative = t.front() == '-';
    const std::string_view digits = negative ? t.substr(1) : t;
    if (digits.size() <= 15 && std::all_of(digits.begin(), digits.end(), isDigit)) {
      if (digits == "0") {
        out_ += '0';
      } else {
        out_ += t;
      }
      return;
    }
    appendShortestNumber(out_, doc_.number(n));
  }

  void string(Node n) {
    if ((doc_.nodes_[n].aux & ~JSONView::kLenMask) == 0) {
      out_ += doc_.token(n);
      return;
    }
    scratch_.clear();
    doc_.appendString(n, scratch_);
    out_ += '"';
    appendEscaped(out_, scratch_);
    out_ += '"';
  }

  void openArray(Node n, int depth) {
    (void)depth;
    auto app = edits_.appended.find(n);
    const std::vector<Json>* appended = app != edits_.appended.end() && !app->second.empty() ? &app->second : nullptr;
    if (doc_.end(n) == n + 1 && appended == nullptr) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    Frame f;
    f.child = n + 1;
    f.end = doc_.end(n);
    f.appended = appended;
    stack_.push_back(std::move(f));
  }

  void openObject(Node n, int depth) {
    (void)depth;
    Frame f;
    f.object = true;
    auto editIt = edits_.objects.find(n);
    const JSONEdits::ObjectEdit* edit = editIt != edits_.objects.end() ? &editIt->second : nullptr;
    auto edited = [&](std::string_view key) {
      if (edit == nullptr) return false;
      for (const auto& r : edit->removed) {
        if (r == key) return true;
      }
      for (const auto& [k, v] : edit->set) {
        if (k == key) return true;
      }
      return false;
    };
    for (Node k = n + 1; k < doc_.end(n); k = doc_.end(k + 1)) {
      if (edits_.dropped.contains(k)) continue;
      std::string_view key;
      if ((doc_.nodes_[k].aux & (JSONView::kHasEscape | JSONView::kBadUTF8)) == 0) {
        key = doc_.token(k).substr(1, doc_.token(k).size() - 2);
      } else {
        f.decodedKeys.emplace_back();
        doc_.appendString(k, f.decodedKeys.back());
        key = f.decodedKeys.back();
      }
      if (edited(key)) continue;
      f.members.push_back({key, k, k + 1, nullptr});
    }
    if (edit != nullptr) {
      for (const auto& [k, v] : edit->set) f.members.push_back({k, kNoNode, 0, &v});
    }
    // One member per name, the last one: sort stably, keep each run's last.
    std::stable_sort(f.members.begin(), f.members.end(),
                     [](const Member& a, const Member& b) { return a.key < b.key; });
    size_t kept = 0;
    for (size_t i = 0; i < f.members.size(); ++i) {
      if (i + 1 < f.members.size() && f.members[i + 1].key == f.members[i].key) continue;
      f.members[kept++] = f.members[i];
    }
    f.members.resize(kept);
    if (f.members.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    stack_.push_back(std::move(f));
  }

  // A value the program built; small and shallow, so plain recursion.
  void generated(const Json& j, int depth) {
    switch (j.type()) {
      case Json::value_t::object: {
        if (j.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = j.begin(); it != j.end(); ++it) {
          out_ += first ? "\n" : ",\n";
          first = false;
          indent(depth + 1);
          out_ += '"';
          appendEscaped(out_, it.key());
          out_ += "\": ";
          generated(it.value(), depth + 1);
        }
        out_ += '\n';
        indent(depth);
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        if (j.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const Json& e : j) {
          out_ += first ? "\n" : ",\n";
          first = false;
          indent(depth + 1);
          generated(e, depth + 1);
        }
        out_ += '\n';
        indent(depth);
        out_ += ']';
        return;
      }
      case Json::value_t::string:
        out_ += '"';
        appendEscaped(out_, j.get_ref<const std::string&>());
        out_ += '"';
        return;
      case Json::value_t::boolean:
        out_ += j.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        out_ += std::to_string(j.get<int64_t>());
        return;
      case Json::value_t::number_unsigned:
        out_ += std::to_string(j.get<uint64_t>());
        return;
      case Json::value_t::number_float:
        appendShortestNumber(out_, j.get<double>());
        return;
      default:
        out_ += "null";
        return;
    }
  }

  const JSONView& doc_;
  const JSONEdits& edits_;
  std::string& out_;
  size_t max_;
  std::vector<Frame> stack_;
  std::string scratch_;
};

Status writePretty(const JSONView& doc, const JSONEdits& edits, std::string& out, size_t maxBytes) {
  return JSONViewWriter(doc, edits, out, maxBytes).run();
}

}  // namespace kv
