// How mihomo reads a profile, as far as the fake core needs it: Go's
// yaml.v3 (a port of libyaml) builds the document, a key repeated in one
// mapping is refused, the rules are a list of texts, and each rule names a
// proxy, a group or a built-in policy that exists.
//
// Written for the tests from mihomo's behaviour (config/config.go reads the
// profile with yaml.v3 into its record, parseRules splits each rule at its
// commas); the texts are the ones the core prints.
#pragma once

#include <yaml.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fakecore {

// A node of the parsed tree; kind decides whether value, items or entries is used. Nodes are
// shared pointers because an alias adds the anchored node itself, so one node can sit at several
// places in the tree.
struct YNode {
  enum Kind { Scalar, Sequence, Mapping } kind = Scalar;
  std::string value;                                                               // a scalar's text
  bool plain = false;                                                              // a plain scalar (no quotes, no tag)
  size_t line = 0;                                                                 // from 1
  std::vector<std::shared_ptr<YNode>> items;                                       // sequence
  std::vector<std::pair<std::shared_ptr<YNode>, std::shared_ptr<YNode>>> entries;  // mapping

  // Returns the value of the first entry whose scalar key equals key, or nullptr. Non-scalar keys
  // are skipped, and a repeated key yields its first value.
  const YNode* get(const std::string& key) const {
    for (const auto& [k, v] : entries) {
      if (k->kind == Scalar && k->value == key) return v.get();
    }
    return nullptr;
  }
};

// The first document of `text`, aliases resolved; an error text as yaml.v3
// gives it ("yaml: line N: ...") otherwise.
inline std::shared_ptr<YNode> readYAML(const std::string& text, std::string& error) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::map<std::string, std::shared_ptr<YNode>> anchors;
  std::vector<std::shared_ptr<YNode>> stack;
  std::shared_ptr<YNode> root;
  // Attaches n to the innermost open container. In a sequence it becomes an item. In a mapping it
  // starts a new entry when there is none yet or the last one already has its value; otherwise it
  // completes that entry. For events a, 1, b this gives entries (a,1) and (b,null) until b's value
  // arrives.
  auto add = [&](const std::shared_ptr<YNode>& n) {
    if (stack.empty()) {
      root = n;
      return;
    }
    YNode& top = *stack.back();
    if (top.kind == YNode::Sequence) {
      top.items.push_back(n);
    } else if (top.entries.empty() || top.entries.back().second) {
      top.entries.emplace_back(n, nullptr);
    } else {
      top.entries.back().second = n;
    }
  };
  for (bool done = false; !done;) {
    yaml_event_t e;
    // libyaml marks count lines from 0, so one is added to match the "line N" text.
    if (!yaml_parser_parse(&parser, &e)) {
      error = "yaml: line " + std::to_string(parser.problem_mark.line + 1) + ": " +
              (parser.problem != nullptr ? parser.problem : "error");
      yaml_parser_delete(&parser);
      return nullptr;
    }
    auto anchorOf = [](const yaml_char_t* a) {
      return a == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(a));
    };
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        auto n = std::make_shared<YNode>();
        n->value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        // Only an unquoted scalar without an explicit tag counts as plain. This lets the rules
        // check below treat ~ or null as empty while a quoted "null" stays a string.
        n->plain = e.data.scalar.plain_implicit != 0 && e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        n->line = e.start_mark.line + 1;
        // A later anchor of the same name replaces the earlier one, so an alias resolves to the
        // most recent definition.
        if (e.data.scalar.anchor != nullptr) anchors[anchorOf(e.data.scalar.anchor)] = n;
        add(n);
        break;
      }
      case YAML_ALIAS_EVENT: {
        // The alias adds the anchored node itself, not a copy.
        auto it = anchors.find(anchorOf(e.data.alias.anchor));
        if (it == anchors.end()) {
          error = "yaml: unknown anchor '" + anchorOf(e.data.alias.anchor) + "' referenced";
          yaml_event_delete(&e);
          yaml_parser_delete(&parser);
          return nullptr;
        }
        add(it->second);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        auto n = std::make_shared<YNode>();
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        n->kind = mapping ? YNode::Mapping : YNode::Sequence;
        n->line = e.start_mark.line + 1;
        const yaml_char_t* anchor = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        if (anchor != nullptr) anchors[anchorOf(anchor)] = n;
        add(n);
        // The container is attached to its parent before it is pushed, so its own children land
        // inside it.
        stack.push_back(n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // Closes the innermost container; the events arrive balanced whenever parsing succeeds.
        stack.pop_back();
        break;
      // Stops at the first document's end, so any later documents in the stream are never read.
      case YAML_DOCUMENT_END_EVENT:
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      default:
        break;
    }
    yaml_event_delete(&e);
  }
  yaml_parser_delete(&parser);
  // Empty input produces no node; an empty scalar stands for the empty document, which
  // mihomoRefusal accepts.
  if (!root) root = std::make_shared<YNode>();
  return root;
}

// Strips only spaces and tabs; a blank string gives "".
inline std::string trimmed(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Splits at every comma, so the result is never empty and rule[0] always exists. "a,,b" gives
// three fields with an empty middle one.
inline std::vector<std::string> splitRule(const std::string& rule) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    const size_t comma = rule.find(',', from);
    out.push_back(trimmed(rule.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// The reason mihomo refuses the profile, or empty text.
inline std::string mihomoRefusal(const std::string& text) {
  std::string error;
  auto root = readYAML(text, error);
  if (!root) return error;
  // An empty document is accepted; any other root that is not a mapping is refused.
  if (root->kind != YNode::Mapping) {
    return root->value.empty() && root->kind == YNode::Scalar ? "" : "yaml: unmarshal errors: root is no mapping";
  }
  // yaml.v3 refuses a key repeated in one mapping (a merged one may be overridden).
  std::map<std::string, size_t> seen;
  for (const auto& [k, v] : root->entries) {
    if (k->kind != YNode::Scalar || k->value == "<<") continue;
    if (auto it = seen.find(k->value); it != seen.end()) {
      return "yaml: unmarshal errors:\n  line " + std::to_string(k->line) + ": mapping key \"" + k->value +
             "\" already defined at line " + std::to_string(it->second);
    }
    seen[k->value] = k->line;
  }

  // Valid targets are the built-in policies plus each scalar name of a mapping item under proxies
  // or proxy-groups. A missing or non-sequence section adds nothing.
  std::set<std::string> policies = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
  for (const char* section : {"proxies", "proxy-groups"}) {
    const YNode* list = root->get(section);
    if (list == nullptr || list->kind != YNode::Sequence) continue;
    for (const auto& item : list->items) {
      if (item->kind != YNode::Mapping) continue;
      if (const YNode* name = item->get("name"); name != nullptr && name->kind == YNode::Scalar) {
        policies.insert(name->value);
      }
    }
  }

  const YNode* rules = root->get("rules");
  // A missing rules key, or a plain empty, ~ or null value, means no rules at all.
  if (rules == nullptr || (rules->kind == YNode::Scalar && rules->plain &&
                           (rules->value.empty() || rules->value == "~" || rules->value == "null"))) {
    return "";
  }
  if (rules->kind != YNode::Sequence) {
    return "yaml: unmarshal errors:\n  line " + std::to_string(rules->line) + ": cannot unmarshal " +
           (rules->kind == YNode::Scalar ? "!!str `" + rules->value.substr(0, 20) + "`" : std::string("!!map")) +
           " into []string";
  }
  for (size_t idx = 0; idx < rules->items.size(); ++idx) {
    const YNode& item = *rules->items[idx];
    if (item.kind != YNode::Scalar) {
      return "yaml: unmarshal errors:\n  line " + std::to_string(item.line) + ": cannot unmarshal !!" +
             (item.kind == YNode::Mapping ? "map" : "seq") + " into string";
    }
    const std::string& line = item.value;
    std::vector<std::string> rule = splitRule(line);
    std::string name = rule[0];
    // The rule type is upper-cased so it compares without regard to case; the target is compared
    // exactly as written.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string target;
    // For these types the policy is taken as the last comma field. Example:
    // "AND,((DOMAIN,a),(NETWORK,UDP)),Proxy" gives "Proxy".
    if (name == "NOT" || name == "OR" || name == "AND" || name == "SUB-RULE" || name == "DOMAIN-REGEX" ||
        name == "PROCESS-NAME-REGEX" || name == "PROCESS-PATH-REGEX") {
      target = rule.back();
    } else {
      const std::string at = "rules[" + std::to_string(idx) + "] [" + line + "] error: ";
      if (rule.size() < 2) return at + "format invalid";
      // MATCH takes field 1; other types take field 2 when there are three or more fields, else
      // field 1. Example: "DOMAIN,example.com,Proxy,no-resolve" gives "Proxy", and "DOMAIN,x"
      // gives "x".
      target = name == "MATCH" ? rule[1] : rule.size() >= 3 ? rule[2] : rule[1];
    }
    // A SUB-RULE target is not looked up. The first failing rule ends the check, so at most one
    // error is reported.
    if (name != "SUB-RULE" && !policies.contains(target)) {
      return "rules[" + std::to_string(idx) + "] [" + line + "] error: proxy [" + target + "] not found";
    }
  }
  return "";
}

}  // namespace fakecore
