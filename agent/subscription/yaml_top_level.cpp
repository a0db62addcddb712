#include "subscription/yaml_top_level.h"

#include <yaml.h>

#include <optional>
#include <unordered_map>

namespace kv {

namespace {

// Deeper nesting is refused: libyaml keeps a stack entry per level, so a
// few MiB of "[[[[" would otherwise cost hundreds of MiB.
constexpr size_t kMaxDepth = 128;

size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// libyaml's marks count characters; this turns them into byte offsets,
// walking forward (the marks asked for only grow, but for a rare step back).
class CharToByte {
 public:
  explicit CharToByte(std::string_view text) : text_(text) {}
  size_t operator()(size_t charIndex) {
    if (charIndex < chars_) chars_ = bytes_ = 0;
    while (chars_ < charIndex && bytes_ < text_.size()) {
      bytes_ += utf8Length(static_cast<unsigned char>(text_[bytes_]));
      ++chars_;
    }
    return bytes_ < text_.size() ? bytes_ : text_.size();
  }

 private:
  std::string_view text_;
  size_t chars_ = 0, bytes_ = 0;
};

// The length of the line break at i (YAML 1.1: CR LF, LF, CR, NEL, LS, PS),
// or 0.
size_t lineBreakAt(std::string_view s, size_t i) {
  if (i >= s.size()) return 0;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
  if (c == '\n') return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
    return 3;
  }
  return 0;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// From i (inside a line): past blanks and a comment to the end of the line
// and its break. nullopt when anything else follows on the line.
std::optional<size_t> pastRestOfLine(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  if (i < s.size() && s[i] == '#') {
    while (i < s.size() && lineBreakAt(s, i) == 0) ++i;
  }
  if (i == s.size()) return i;
  if (size_t br = lineBreakAt(s, i)) return i + br;
  return std::nullopt;
}

// From a line start: past lines that hold only blanks or a comment.
size_t pastBlankLines(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && isBlank(s[j])) ++j;
    if (j < s.size() && s[j] != '#' && lineBreakAt(s, j) == 0) return i;  // content on this line
    i = *pastRestOfLine(s, j);  // a comment, a break or the end: always passes
  }
  return i;
}

std::string text(const yaml_char_t* s, size_t n) { return std::string(reinterpret_cast<const char*>(s), n); }
std::string text(const yaml_char_t* s) { return s == nullptr ? std::string() : reinterpret_cast<const char*>(s); }

Status parseError(const yaml_parser_t& p) {
  std::string what = p.problem != nullptr ? p.problem : "unknown error";
  if (p.context != nullptr) what += std::string(" (") + p.context + ")";
  return fail("YAML не читается: строка " + std::to_string(p.problem_mark.line + 1) + ", столбец " +
              std::to_string(p.problem_mark.column + 1) + ": " + what);
}

struct Anchored {
  bool scalar = false;
  bool stringTag = true;
  std::string value;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text), toByte_(text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    // libyaml asserts on a null input, which an empty view may carry.
    static const unsigned char kEmpty[1] = {0};
    const auto* input = text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
    yaml_parser_set_input_string(&parser_, input, text.size());
  }
  ~Reader() { yaml_parser_delete(&parser_); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<YAMLTopLevel> run() {
    for (;;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&parser_, &e)) return fail(parseError(parser_).error());
      Status st = onEvent(e);
      const bool end = e.type == YAML_DOCUMENT_END_EVENT || e.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&e);
      if (!st) return fail(st.error());
      if (end) return std::move(out_);
    }
  }

 private:
  // A node of the root mapping in the making: its key, then its value.
  struct Pending {
    YAMLTopEntry entry;
    bool keyDone = false;
  };

  Status onEvent(const yaml_event_t& e) {
    switch (e.type) {
      case YAML_DOCUMENT_START_EVENT:
        implicitDocument_ = e.data.document_start.implicit != 0;
        return {};
      case YAML_SCALAR_EVENT:
        remember(e.data.scalar.anchor,
                 Anchored{true, isYAMLStringTag(e.data.scalar.tag), text(e.data.scalar.value, e.data.scalar.length)});
        if (depth_ == 0) return rootScalar(e);
        if (depth_ == 1) return node(e, false);
        if (depth_ == 2) noteItem(e.start_mark);
        return {};
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text(e.data.alias.anchor));
        if (it == anchors_.end()) {
          return fail("YAML: ссылка *" + text(e.data.alias.anchor) + " на якорь, которого нет выше");
        }
        if (depth_ == 0) return notAMapping();
        if (depth_ == 1) return node(e, false, &it->second);
        if (depth_ == 2) noteItem(e.start_mark);
        return {};
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        remember(mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor, Anchored{});
        if (depth_ == 0) {
          if (!mapping || e.data.mapping_start.style != YAML_BLOCK_MAPPING_STYLE || e.end_mark.column != 0) {
            return notAMapping();
          }
          out_.hasRoot = true;
          rootPlain_ =
              implicitDocument_ && e.data.mapping_start.anchor == nullptr && e.data.mapping_start.tag == nullptr;
          nextBegin_ = toByte_(e.end_mark.index);
        } else if (depth_ == 1) {
          if (Status st = node(e, true); !st) return st;
        } else if (depth_ == 2) {
          noteItem(e.start_mark);
        }
        if (++depth_ > kMaxDepth) return fail("YAML: вложенность глубже " + std::to_string(kMaxDepth) + " уровней");
        return {};
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        --depth_;
        if (depth_ == 1) return nodeDone(e.end_mark);
        return {};
      default:
        return {};
    }
  }

  void remember(const yaml_char_t* anchor, Anchored a) {
    if (anchor != nullptr) anchors_[text(anchor)] = std::move(a);
  }

  Status notAMapping() const { return fail("YAML: конфиг должен быть словарём ключей, начинающихся с первой колонки"); }

  // The root is a scalar: an empty document counts as no root.
  Status rootScalar(const yaml_event_t& e) {
    if (e.data.scalar.length == 0 && e.data.scalar.plain_implicit && e.data.scalar.tag == nullptr &&
        e.data.scalar.anchor == nullptr) {
      return {};
    }
    return notAMapping();
  }

  // A node starts at the root mapping's level: a key or a value. A scalar or
  // an alias ends where it starts; a collection at its end event.
  Status node(const yaml_event_t& e, bool collection, const Anchored* alias = nullptr) {
    if (!pending_.keyDone) {
      YAMLTopEntry& entry = pending_.entry;
      entry = YAMLTopEntry{};
      if (Status st = entryBegin(e.start_mark); !st) return st;
      if (alias != nullptr) {
        entry.textKey = alias->scalar && alias->stringTag;
        entry.key = alias->value;
      } else if (e.type == YAML_SCALAR_EVENT) {
        entry.textKey = isYAMLStringTag(e.data.scalar.tag);
        entry.key = text(e.data.scalar.value, e.data.scalar.length);
      } else {
        entry.textKey = false;
      }
      if (!collection) pending_.keyDone = true;
      inKey_ = collection;
      return {};
    }
    YAMLTopEntry& entry = pending_.entry;
    if (e.type == YAML_ALIAS_EVENT) {
      entry.shape = YAMLTopEntry::Shape::Alias;
    } else if (e.type == YAML_SCALAR_EVENT) {
      entry.shape = isNull(e) ? YAMLTopEntry::Shape::Null : YAMLTopEntry::Shape::Scalar;
      entry.scalarBegin = toByte_(e.start_mark.index);
      entry.scalarEnd = toByte_(e.end_mark.index);
    } else if (e.type == YAML_SEQUENCE_START_EVENT) {
      entry.shape = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE ? YAMLTopEntry::Shape::FlowSequence
                                                                            : YAMLTopEntry::Shape::BlockSequence;
    } else {
      entry.shape = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE ? YAMLTopEntry::Shape::FlowMapping
                                                                          : YAMLTopEntry::Shape::BlockMapping;
    }
    if (collection) {
      entry.opened = toByte_(e.end_mark.index);
      return {};
    }
    return valueDone(e.end_mark);
  }

  // A node that starts right inside a value of the root mapping.
  void noteItem(const yaml_mark_t& start) {
    YAMLTopEntry& entry = pending_.entry;
    if (pending_.keyDone && !inKey_ && entry.shape == YAMLTopEntry::Shape::BlockSequence &&
        entry.firstItem == std::string::npos) {
      entry.firstItem = toByte_(start.index);
    }
  }

  // A plain null as yaml.v3 reads it: nothing, "~" or "null" in any of its
  // three spellings.
  static bool isNull(const yaml_event_t& e) {
    if (e.data.scalar.tag != nullptr || !e.data.scalar.plain_implicit) return false;
    const std::string v = text(e.data.scalar.value, e.data.scalar.length);
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
  }

  Status nodeDone(const yaml_mark_t& end) {
    if (inKey_) {
      inKey_ = false;
      pending_.keyDone = true;
      return {};
    }
    if (!pending_.keyDone) return {};  // the root mapping itself ended
    return valueDone(end);
  }

  // Where the entry whose key starts at keyStart begins: at the first line
  // after the previous entry that is not blank or a comment. It must start
  // at the first column, with the key or the "?" of an explicit key.
  Status entryBegin(const yaml_mark_t& keyStart) {
    const size_t key = toByte_(keyStart.index);
    const size_t begin = out_.entries.empty() ? nextBegin_ : pastBlankLines(text_, nextBegin_);
    const bool atLineStart = begin == 0 || lineBreakAt(text_, begin - 1) != 0 ||
                             (begin >= 2 && lineBreakAt(text_, begin - 2) == 2) ||
                             (begin >= 3 && lineBreakAt(text_, begin - 3) == 3);
    if (begin > key || !atLineStart || (begin < text_.size() && isBlank(text_[begin]))) return notAMapping();
    if (out_.entries.empty()) out_.headAt = rootPlain_ ? 0 : begin;
    pending_.entry.begin = begin;
    return {};
  }

  Status valueDone(const yaml_mark_t& end) {
    size_t at = toByte_(end.index);
    if (end.column != 0) {
      auto past = pastRestOfLine(text_, at);
      if (!past) return notAMapping();
      at = *past;
    }
    pending_.entry.end = at;
    nextBegin_ = at;
    out_.entries.push_back(std::move(pending_.entry));
    pending_ = Pending{};
    return {};
  }

  std::string_view text_;
  CharToByte toByte_;
  yaml_parser_t parser_{};
  YAMLTopLevel out_;
  std::unordered_map<std::string, Anchored> anchors_;
  size_t depth_ = 0;
  bool implicitDocument_ = true;
  bool rootPlain_ = true;
  bool inKey_ = false;
  size_t nextBegin_ = 0;
  Pending pending_;
};

}  // namespace

bool isYAMLStringTag(const unsigned char* tag) {
  if (tag == nullptr) return true;
  std::string_view t(reinterpret_cast<const char*>(tag));
  return t == "!" || t == "tag:yaml.org,2002:str";
}

Result<YAMLTopLevel> readYAMLTopLevel(std::string_view text) { return Reader(text).run(); }

}  // namespace kv
