#include "scanner/rules.h"

#include <fmt/format.h>

#include <charconv>

namespace qt::scanner {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string unescapeExample(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

// What "{assign}" in a pattern stands for: the quotes, spacing and operator between a name and
// the value given to it in configuration files, code, logs and commands: NAME=v, name: "v",
// name => 'v', env.NAME || "v", env.NAME ?? "v", getenv("NAME", "v"), ${NAME:-v}, NAME ?= v,
// env["NAME"] = "v", name: Type = "v", | NAME | v |, <NAME>v</NAME>, <string name="NAME">v,
// <key>NAME</key><string>v, setName("v"), --name v, #define NAME "v", <add key="NAME" value="v"/>
// and the name/value pairs of environment lists ({"name": "NAME", "value": "v"}, a Kubernetes
// "- name: NAME" with "value: v" on the next line). A string's prefix may open the value (b'v',
// r"v"). At most kAssignFill (16) quotes and blanks on either side of the operator: the escape
// view shows an escaped quote as two, four, eight or sixteen blanks (one to four levels of JSON)
// and an escaped "<" or ">" as blanks and the character, and code aligns its assignments.
constexpr std::string_view kAssign =
    R"((?:[\s"'`\]]{0,16}(?:=>|:=|:-|\|\||\?\?|\?=|[=:,|])[\s"'`]{0,16}(?:[bBrRuU]{1,2}["'])?|)"
    R"([ \t]{0,16}:[ \t]{0,4}[A-Za-z_&][\w.<>\[\]?&'* \t]{0,39}=[ \t]{0,4}["'`]?|)"
    R"([\s"'`]{0,16}>|)"
    R"([\s"'`]{0,16}</key\s{0,16}>\s{0,22}<string\s{0,16}>|)"
    R"(\([ \t]*(?:["'`]| {2,4})|)"
    R"([ \t]{1,16}["'`]?|)"
    R"([\s"'`,]{1,24}(?i:value)[\s"'`]{0,16}[=:][\s"'`]{0,16}))";

}  // namespace

std::string_view assignPattern() { return kAssign; }
std::string_view assignOperatorStarts() { return "=:|?,><("; }

namespace {

std::string expandPattern(std::string_view value) {
  std::string out;
  for (size_t at; (at = value.find("{assign}")) != std::string_view::npos;) {
    out.append(value.substr(0, at)).append(kAssign);
    value.remove_prefix(at + 8);
  }
  return out.append(value);
}

std::vector<std::string> splitKeywords(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view word = trim(value.substr(0, comma));
    if (!word.empty()) out.emplace_back(word);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Stores one field's value in rule; an error text when the field is unknown or malformed.
std::string setField(Rule& rule, std::string_view field, std::string_view value) {
  if (field == "keywords") {
    rule.keywords = splitKeywords(value);
  } else if (field == "pattern") {
    rule.pattern = expandPattern(value);
  } else if (field == "entropy") {
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), rule.minEntropy);
    if (ec != std::errc() || p != value.data() + value.size()) return "bad entropy value";
  } else if (field == "stopwords") {
    rule.stopwords = splitKeywords(value);
  } else if (field == "structured") {
    if (value != "yes" && value != "no") return "structured must be yes or no";
    rule.structured = value == "yes";
  } else if (field == "nowords") {
    if (value != "yes" && value != "no") return "nowords must be yes or no";
    rule.noWords = value == "yes";
  } else if (field == "anchored") {
    if (value != "yes" && value != "no") return "anchored must be yes or no";
    rule.anchored = value == "yes";
  } else if (field == "random") {
    if (value != "yes" && value != "no") return "random must be yes or no";
    rule.random = value == "yes";
  } else if (field == "reach") {
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), rule.reach);
    if (ec != std::errc() || p != value.data() + value.size() || rule.reach == 0) {
      return "bad reach value";
    }
  } else if (field == "example") {
    rule.examples.push_back(unescapeExample(value));
  } else if (field == "negative") {
    rule.negatives.push_back(unescapeExample(value));
  } else {
    return fmt::format("unknown field \"{}\"", field);
  }
  return {};
}

std::string checkRule(const Rule& rule) {
  if (rule.pattern.empty()) return "no pattern";
  if (rule.keywords.empty()) return "no keywords";
  if (rule.examples.size() < 2) return "fewer than two examples";
  return {};
}

}  // namespace

Result<std::vector<Rule>> parseRules(std::string_view fileName, std::string_view text) {
  std::vector<Rule> rules;
  size_t ruleLine = 0;
  auto finish = [&]() -> std::string {
    return rules.empty() ? std::string() : checkRule(rules.back());
  };
  for (size_t lineNo = 1; !text.empty(); ++lineNo) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return Error(ErrorKind::kParse,
                   fmt::format("{} line {}: expected \"field: value\"", fileName, lineNo));
    }
    std::string_view field = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    std::string problem;
    if (field == "id") {
      if (std::string p = finish(); !p.empty()) {
        return Error(ErrorKind::kParse, fmt::format("{} line {}: rule {}: {}", fileName, ruleLine,
                                                    rules.back().id, p));
      }
      rules.push_back(Rule{});
      rules.back().id = std::string(value);
      ruleLine = lineNo;
      if (value.empty()) problem = "empty id";
    } else if (rules.empty()) {
      problem = "field before the first id";
    } else {
      problem = setField(rules.back(), field, value);
    }
    if (!problem.empty()) {
      return Error(ErrorKind::kParse, fmt::format("{} line {}: {}", fileName, lineNo, problem));
    }
  }
  if (std::string p = finish(); !p.empty()) {
    return Error(ErrorKind::kParse,
                 fmt::format("{} line {}: rule {}: {}", fileName, ruleLine, rules.back().id, p));
  }
  return rules;
}

Result<std::vector<Rule>> builtinRules() {
  std::vector<Rule> all;
  for (const auto& [name, text] : embeddedRuleFiles()) {
    QT_TRY_ASSIGN(std::vector<Rule> rules, parseRules(name, text));
    for (Rule& r : rules) all.push_back(std::move(r));
  }
  return all;
}

}  // namespace qt::scanner
