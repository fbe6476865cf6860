// Finds, in one pass over a text, which rules have at least one of their keywords in it
// (ASCII letter case ignored). An Aho-Corasick automaton over the keywords, with a dense
// transition table over byte classes so that each input byte costs one lookup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qt::scanner {

class KeywordIndex {
 public:
  // keywordsByRule[i] are the keywords of rule i.
  explicit KeywordIndex(const std::vector<std::vector<std::string>>& keywordsByRule);

  // Sets hit[i] to 1 for every rule i with a keyword in text; hit is resized to the rule count.
  void findRules(std::string_view text, std::vector<uint8_t>& hit) const;

 private:
  void addKeyword(std::string_view keyword, uint32_t rule);
  void buildLinks();

  uint32_t ruleCount_ = 0;
  uint32_t classCount_ = 1;   // class 0: bytes in no keyword
  uint8_t classOf_[256] = {};
  // Built as a trie, then turned into a full automaton: next_[state * classCount_ + class].
  std::vector<int32_t> next_;
  std::vector<std::vector<uint32_t>> output_;  // rules ending at each state (after links)
  std::vector<uint8_t> hasOutput_;
};

}  // namespace qt::scanner
