// The secret scanner: a set of compiled rules, a keyword index that picks the rules worth running
// on a text, and the scan itself. Created once, then used by any number of threads at once
// (scan is const and touches no shared mutable state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/keyword_index.h"
#include "scanner/rules.h"
#include "util/result.h"

namespace re2 {
class RE2;
}

namespace qt::scanner {

struct Match {
  std::string ruleID;
  size_t start = 0;                          // byte offset of the whole match, inclusive
  size_t end = 0;                            // exclusive
  std::vector<std::string> groups;           // capture groups in order, whole match excluded
  std::map<std::string, std::string> named;  // named capture groups ("token": the secret)
};

class Scanner {
 public:
  // Checks the rules; fails on a bad pattern, a rule without keywords or a repeated id. A rule's
  // pattern is compiled when a text first holds one of its keywords. The keyword search also
  // looks for each set of literals (letter case ignored), for a caller with tests of its own.
  static Result<std::unique_ptr<Scanner>> create(
      std::vector<Rule> rules, const std::vector<std::vector<std::string>>& literalSets = {});
  ~Scanner();

  // Every match of every rule whose keywords occur in text, rule by rule in rule order (rules
  // marked random after all others), each rule's matches left to right. Matches whose secret looks
  // like a placeholder or falls short of the rule's entropy are left out.
  std::vector<Match> scan(std::string_view text) const;
  // The same, also handing back the occurrences of the literal sets given to create (the hit's
  // rule is the index of its set), from the same pass over text.
  std::vector<Match> scan(std::string_view text, std::vector<KeywordIndex::Hit>& literals) const;

  const std::vector<Rule>& rules() const { return rules_; }

  struct Compiled;  // a rule's compiled expression and its group layout

 private:
  // A stretch of text around keyword occurrences in which a rule's matches must lie.
  struct Window {
    size_t start;
    size_t end;
  };
  Scanner();
  const Compiled& compiled(size_t index) const;
  // Whether the rule's matches all begin at a keyword, so it is tried there alone; foldedLetters
  // tells whether the text holds U+017F or U+212A.
  bool triedAtKeywords(size_t index, bool foldedLetters) const;
  void scanRule(size_t index, std::string_view text, const std::vector<Window>& windows,
                std::vector<Match>& out) const;
  void scanAnchored(size_t index, std::string_view text, std::vector<Window>& starts,
                    std::vector<Match>& out) const;
  static void sortAndReach(const Rule& rule, std::vector<Window>& starts);
  static bool openingsIn(const std::vector<std::string>& openings, std::string_view text, Window w,
                         std::vector<size_t>& starts);

  std::vector<Rule> rules_;
  std::vector<std::unique_ptr<Compiled>> compiled_;
  std::unique_ptr<KeywordIndex> keywords_;
};

// Shannon entropy of the bytes of s in bits per byte.
double shannonEntropy(std::string_view s);
// True for obvious stand-ins rather than secrets: a run of eight equal characters, "xxxx", or a
// word such as "your", "placeholder" or "changeme".
bool looksLikePlaceholder(std::string_view secret);
// True for keys that vendors publish in their documentation (they hold "EXAMPLE", or are one of
// a few known test keys); these are never live.
bool isDocumentedExample(std::string_view secret);
// True when a value looks generated rather than written: at least 16 bytes, letters and digits,
// both letter cases or several digits, no counting run, and not words joined by separators.
bool looksMachineMade(std::string_view secret);

}  // namespace qt::scanner
