// The scanner's rules as data: the readable rule-file format, its parser, and the built-in rule
// files compiled into the binary.
//
// A rule file holds blocks of "field: value" lines; "id:" starts a new rule, lines starting with
// "#" and blank lines are ignored. Fields:
//   id        short dotted identifier, unique across all files (github.pat-classic)
//   keywords  comma-separated literals, matched without regard to letter case; the rule runs only
//             on text that holds at least one of them
//   pattern   RE2 expression; a named group "token" marks the secret part; "{assign}" stands for
//             the operator between a name and its value with the quotes and spacing around it
//             ("=", ":", "=>", ":=", ":-", "||", "??", ",", "|" and ">"), or the blanks alone
//             ("--name v") or an attribute's value= ("key=\"NAME\" value=\"v\"") between them
//   entropy   optional minimum Shannon entropy of the secret, in bits per byte
//   stopwords optional comma-separated words; a secret holding one (any letter case) is a
//             placeholder, not a secret. Three of them mark a form instead, as a lone character
//             is part of many passwords: "$" shell references (a secret that begins with "$" or
//             holds "${" or "$("), "{" templates (begins with "{" or holds "{{", "${", "%{" or
//             "#{") and "<" placeholders in angle brackets (begins with "<" or holds "<...>")
//   structured "yes" for key material, where long runs of one character are normal; other rules
//             drop secrets with a run of eight equal characters or "xxxx" as placeholders
//   random    "yes" when only the shape of the value says it is a secret (a generic name such as
//             client_secret): the secret must then look machine-made, with letters and digits
//             and not a run of words; where a name gives it ("{assign}"), it must also not hold
//             one of the keywords, not be called (a "(" after it), and be given by an operator
//             or by a form that cannot be code (a flag, a quote, a table cell, an element)
//   nowords   "yes" when the part after the keyword may be letters only: it must then not read
//             as words (as many vowels as text has), so identifiers that share the prefix pass
//   reach     optional bound, in bytes, on how far a match extends from its keyword on either
//             side (default 300); the rule runs only on those windows of a text
//   anchored  "yes" when every match begins with one of the keywords (the pattern starts with
//             them): the pattern is then tried only at each keyword, over reach bytes, which
//             keeps a rule whose keywords are common words cheap
//   example   text in which the rule must find a secret (at least two per rule)
//   negative  a look-alike in which no rule may find anything
// In example and negative values the two characters "\n" stand for a line feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace qt::scanner {

struct Rule {
  std::string id;
  std::vector<std::string> keywords;
  std::string pattern;
  double minEntropy = 0;
  std::vector<std::string> stopwords;
  bool structured = false;
  bool random = false;
  bool noWords = false;
  bool anchored = false;
  uint32_t reach = 300;
  std::vector<std::string> examples;
  std::vector<std::string> negatives;
};

// What "{assign}" in a pattern stands for once expanded.
std::string_view assignPattern();
// The most quotes and blanks that "{assign}" takes on either side of its operator.
inline constexpr size_t kAssignFill = 16;
// The bytes that operator can begin with.
std::string_view assignOperatorStarts();

// Parses one rule file; fileName only labels errors ("github.rules line 12: ...").
Result<std::vector<Rule>> parseRules(std::string_view fileName, std::string_view text);

// (file name, file text) of every src/scanner/rules/*.rules file, generated at build time.
const std::vector<std::pair<std::string_view, std::string_view>>& embeddedRuleFiles();

// All rules of all embedded files, in file-name order.
Result<std::vector<Rule>> builtinRules();

}  // namespace qt::scanner
