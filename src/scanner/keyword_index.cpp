#include "scanner/keyword_index.h"

#include <algorithm>
#include <deque>
#include <limits>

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
  finish();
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
  output_[state].push_back(Output{rule, static_cast<uint32_t>(keyword.size())});
}

// Breadth first: each state's failure link points to a shallower state, whose row and outputs
// are complete by the time the deeper state is reached.
void KeywordIndex::buildLinks() {
  std::vector<int32_t> fail(output_.size(), 0);
  std::vector<int32_t> order = {0};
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
    order.push_back(s);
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
  renumber(order);
}

// Puts states in breadth-first order, so the shallow states that most bytes visit share a few
// cache lines.
void KeywordIndex::renumber(const std::vector<int32_t>& order) {
  std::vector<int32_t> newIndex(order.size());
  for (size_t i = 0; i < order.size(); ++i) newIndex[order[i]] = static_cast<int32_t>(i);
  std::vector<int32_t> next(next_.size());
  std::vector<std::vector<Output>> output(output_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    for (uint32_t c = 0; c < classCount_; ++c) {
      next[i * classCount_ + c] = newIndex[next_[order[i] * classCount_ + c]];
    }
    output[i] = std::move(output_[order[i]]);
  }
  next_ = std::move(next);
  output_ = std::move(output);
}

void KeywordIndex::finish() {
  for (int32_t& t : next_) {
    int32_t row = t * static_cast<int32_t>(classCount_);
    t = output_[t].empty() ? row : -row - 1;
  }
}

void KeywordIndex::find(std::string_view text, std::vector<Hit>& hits) const {
  hits.clear();
  const int32_t* next = next_.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max());
  int32_t row = 0;
  for (size_t i = 0; i < n; ++i) {
    int32_t t = next[row + classOf_[p[i]]];
    if (t >= 0) {
      row = t;
      continue;
    }
    row = -t - 1;
    const uint32_t end = static_cast<uint32_t>(i + 1);
    for (const Output& o : output_[row / classCount_]) hits.push_back(Hit{o.rule, end - o.length, end});
  }
}

void KeywordIndex::findRules(std::string_view text, std::vector<uint8_t>& hit) const {
  thread_local std::vector<Hit> hits;
  find(text, hits);
  hit.assign(ruleCount_, 0);
  for (const Hit& h : hits) hit[h.rule] = 1;
}

}  // namespace qt::scanner
