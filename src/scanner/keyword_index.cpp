#include "scanner/keyword_index.h"

#include <algorithm>
#include <deque>

namespace qt::scanner {
namespace {

unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

KeywordIndex::KeywordIndex(const std::vector<std::vector<std::string>>& keywordsByRule)
    : ruleCount_(static_cast<uint32_t>(keywordsByRule.size())) {
  for (const auto& words : keywordsByRule) {
    for (const auto& w : words) {
      for (unsigned char c : w) {
        unsigned char l = lower(c);
        if (classOf_[l] == 0) classOf_[l] = static_cast<uint8_t>(classCount_++);
      }
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) classOf_[c] = classOf_[c + 32];
  next_.assign(classCount_, -1);
  output_.emplace_back();
  for (uint32_t r = 0; r < ruleCount_; ++r) {
    for (const auto& w : keywordsByRule[r]) addKeyword(w, r);
  }
  buildLinks();
}

void KeywordIndex::addKeyword(std::string_view keyword, uint32_t rule) {
  if (keyword.empty()) return;
  int32_t state = 0;
  for (unsigned char c : keyword) {
    size_t slot = state * classCount_ + classOf_[lower(c)];
    if (next_[slot] < 0) {
      next_[slot] = static_cast<int32_t>(output_.size());
      output_.emplace_back();
      next_.resize(next_.size() + classCount_, -1);
    }
    state = next_[slot];
  }
  output_[state].push_back(rule);
}

void KeywordIndex::buildLinks() {
  std::vector<int32_t> fail(output_.size(), 0);
  std::deque<int32_t> queue;
  for (uint32_t c = 0; c < classCount_; ++c) {
    int32_t& t = next_[c];
    if (t < 0) {
      t = 0;
    } else {
      queue.push_back(t);
    }
  }
  while (!queue.empty()) {
    int32_t s = queue.front();
    queue.pop_front();
    auto& out = output_[s];
    out.insert(out.end(), output_[fail[s]].begin(), output_[fail[s]].end());
    for (uint32_t c = 0; c < classCount_; ++c) {
      int32_t& t = next_[s * classCount_ + c];
      int32_t viaFail = next_[fail[s] * classCount_ + c];
      if (t < 0) {
        t = viaFail;
      } else {
        fail[t] = viaFail;
        queue.push_back(t);
      }
    }
  }
  hasOutput_.resize(output_.size());
  for (size_t s = 0; s < output_.size(); ++s) {
    std::sort(output_[s].begin(), output_[s].end());
    output_[s].erase(std::unique(output_[s].begin(), output_[s].end()), output_[s].end());
    hasOutput_[s] = !output_[s].empty();
  }
}

void KeywordIndex::findRules(std::string_view text, std::vector<uint8_t>& hit) const {
  hit.assign(ruleCount_, 0);
  const int32_t* next = next_.data();
  const uint32_t classes = classCount_;
  int32_t state = 0;
  for (unsigned char c : text) {
    state = next[state * classes + classOf_[c]];
    if (hasOutput_[state]) {
      for (uint32_t r : output_[state]) hit[r] = 1;
    }
  }
}

}  // namespace qt::scanner
