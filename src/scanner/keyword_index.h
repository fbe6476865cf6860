// Finds, in one pass over a text, every occurrence of every rule's keywords (ASCII letter case
// ignored). An Aho-Corasick automaton over the keywords with a dense transition table over byte
// classes, so each input byte costs one table lookup. Most positions of ordinary text start no
// keyword: a filter on the first three bytes of every keyword skips them, and the automaton runs
// only from the positions that pass it until it is back near its root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qt::scanner {

class KeywordIndex {
 public:
  // One keyword occurrence: text[start, end) is a keyword of rule.
  struct Hit {
    uint32_t rule;
    uint32_t start;
    uint32_t end;
  };

  // keywordsByRule[i] are the keywords of rule i.
  explicit KeywordIndex(const std::vector<std::vector<std::string>>& keywordsByRule);

  // Every keyword occurrence in text, ordered by end offset. Texts longer than 4 GiB are cut.
  void find(std::string_view text, std::vector<Hit>& hits) const;
  // Sets hit[i] to 1 for every rule i with a keyword in text; hit is resized to the rule count.
  void findRules(std::string_view text, std::vector<uint8_t>& hit) const;

 private:
  struct Output {
    uint32_t rule;
    uint32_t length;
  };
  void addKeyword(std::string_view keyword, uint32_t rule);
  void buildLinks();
  void renumber(const std::vector<int32_t>& order);
  void finish();
  void addStarts(std::string_view keyword);
  bool mayStartAt(const unsigned char* p) const;

  uint32_t ruleCount_ = 0;
  uint32_t classCount_ = 1;  // class 0: bytes in no keyword
  uint8_t classOf_[256] = {};
  // While building: next_[state * classCount_ + class], -1 for none. Once built: the entry holds
  // the next state's row offset (state * classCount_), negated when that state ends a keyword.
  std::vector<int32_t> next_;
  std::vector<std::vector<Output>> output_;  // keywords ending at each state (after links)
  // Rows below these offsets belong to states one byte deep (or the root), and two bytes deep.
  int32_t depth1End_ = 0;
  int32_t depth2End_ = 0;
  // Bit h is set when some keyword's first three bytes, case folded, hash to h; a position whose
  // three bytes hash to a clear bit starts no keyword. With a one-byte keyword every position may.
  // 16 KiB: sparse enough that few positions of ordinary text pass by collision, small enough to
  // stay in the first-level cache.
  static constexpr unsigned kStartBits = 17;
  std::vector<uint64_t> starts_ = std::vector<uint64_t>((size_t{1} << kStartBits) / 64, 0);
  bool everyPosition_ = false;
};

}  // namespace qt::scanner
