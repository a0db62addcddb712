#include "subscription/mihomo_rules.h"

namespace kv {

namespace {

// Whether a line break (LF, CR, NEL, LS, PS) ends right before i.
bool lineBreakEndsAt(std::string_view s, size_t i) {
  if (i == 0) return true;
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (at(i - 1) == '\n' || at(i - 1) == '\r') return true;
  if (i >= 2 && at(i - 2) == 0xC2 && at(i - 1) == 0x85) return true;
  return i >= 3 && at(i - 3) == 0xE2 && at(i - 2) == 0x80 && (at(i - 1) == 0xA8 || at(i - 1) == 0xA9);
}

// One "- rule" line per rule at `indent` blanks. At the end of a profile
// without a final line break the lines follow a break of their own and the
// profile still ends without one.
std::string blockItems(std::string_view profile, size_t at, size_t indent, const std::vector<std::string>& rules) {
  const bool openEnd = at == profile.size() && !profile.empty() && !lineBreakEndsAt(profile, at);
  std::string out;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (openEnd) out += '\n';
    out.append(indent, ' ');
    out += "- ";
    out += rules[i];
    if (!openEnd) out += '\n';
  }
  return out;
}

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

constexpr const char* kNotAList =
    "раздел rules конфига — не список правил: агенту некуда добавить правила устройств, пользователя и блокировки "
    "рекламы";

}  // namespace

Result<TextInsert> placeExtraRules(std::string_view profile, const YAMLTopLevel& top,
                                   const std::vector<std::string>& rules) {
  const YAMLTopEntry* entry = nullptr;
  for (const YAMLTopEntry& e : top.entries) {
    if (e.textKey && e.key == "rules") {
      entry = &e;
      break;
    }
  }
  using Shape = YAMLTopEntry::Shape;
  if (entry == nullptr) {
    const size_t at = top.entries.empty() ? profile.size() : top.entries.back().end;
    const bool openEnd = at == profile.size() && !profile.empty() && !lineBreakEndsAt(profile, at);
    return TextInsert{at, at, (openEnd ? "\nrules:" : "rules:\n") + blockItems(profile, at, 2, rules)};
  }
  switch (entry->shape) {
    case Shape::Null:
      if (entry->scalarBegin != entry->scalarEnd) {
        // "rules: ~" takes no items after it: the entry goes, a list of
        // them takes its place.
        const std::string items = blockItems(profile, entry->end, 2, rules);
        return TextInsert{entry->begin, entry->end, (items.starts_with('\n') ? "rules:" : "rules:\n") + items};
      }
      return TextInsert{entry->end, entry->end, blockItems(profile, entry->end, 2, rules)};
    case Shape::BlockSequence: {
      // Back from the first item's node over "- " to the dash, then to the
      // start of its line, which holds nothing but blanks before the dash.
      size_t dash = entry->firstItem;
      if (dash == std::string::npos) return fail(kNotAList);
      while (dash > 0 && (profile[dash - 1] == ' ' || profile[dash - 1] == '\t')) --dash;
      if (dash == 0 || profile[dash - 1] != '-') return fail(kNotAList);
      --dash;
      size_t lineStart = dash;
      while (lineStart > 0 && profile[lineStart - 1] == ' ') --lineStart;
      if (!lineBreakEndsAt(profile, lineStart)) return fail(kNotAList);
      return TextInsert{lineStart, lineStart, blockItems(profile, lineStart, dash - lineStart, rules)};
    }
    case Shape::FlowSequence: {
      std::string text;
      for (size_t i = 0; i < rules.size(); ++i) {
        if (i > 0) text += ", ";
        text += singleQuoted(rules[i]);
      }
      size_t next = entry->opened;
      while (next < profile.size() &&
             (profile[next] == ' ' || profile[next] == '\t' || profile[next] == '\n' || profile[next] == '\r')) {
        ++next;
      }
      if (next >= profile.size() || profile[next] != ']') text += ", ";
      return TextInsert{entry->opened, entry->opened, std::move(text)};
    }
    default:
      return fail(kNotAList);
  }
}

}  // namespace kv
