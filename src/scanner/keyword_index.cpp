#include "scanner/keyword_index.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "util/text.h"
#include "util/word.h"

namespace qt::scanner {
namespace {

// Three bytes (the first in the low bits) with bit 5 set in each, which folds ASCII letter case
// (and merges a few other bytes, which only lets more positions through), hashed to bits bits.
uint32_t startHash(uint64_t threeBytes, unsigned bits) {
  auto v = static_cast<uint32_t>((threeBytes | 0x202020u) & 0xFFFFFFu);
  return (v * 2654435761u) >> (32 - bits);
}

}  // namespace

KeywordIndex::KeywordIndex(const std::vector<std::vector<std::string>>& keywordsByRule)
    : ruleCount_(static_cast<uint32_t>(keywordsByRule.size())) {
  for (const auto& words : keywordsByRule) {
    for (const auto& w : words) {
      for (char c : w) {
        const auto l = static_cast<unsigned char>(asciiLower(c));
        if (classOf_[l] == 0) classOf_[l] = static_cast<uint8_t>(classCount_++);
      }
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) classOf_[c] = classOf_[c + 32];
  next_.assign(classCount_, -1);
  output_.emplace_back();
  for (uint32_t r = 0; r < ruleCount_; ++r) {
    for (const auto& w : keywordsByRule[r]) {
      addKeyword(w, r);
      addStarts(w);
    }
  }
  buildLinks();
  finish();
}

void KeywordIndex::addKeyword(std::string_view keyword, uint32_t rule) {
  if (keyword.empty()) return;
  int32_t state = 0;
  for (char c : keyword) {
    size_t slot = state * classCount_ + classOf_[static_cast<unsigned char>(asciiLower(c))];
    if (next_[slot] < 0) {
      next_[slot] = static_cast<int32_t>(output_.size());
      output_.emplace_back();
      next_.resize(next_.size() + classCount_, -1);
    }
    state = next_[slot];
  }
  output_[state].push_back(Output{rule, static_cast<uint32_t>(keyword.size())});
}

void KeywordIndex::addStarts(std::string_view keyword) {
  auto set = [this](uint32_t h) { starts_[h / 64] |= uint64_t{1} << (h % 64); };
  const auto* k = reinterpret_cast<const unsigned char*>(keyword.data());
  if (keyword.size() >= 3) {
    set(startHash(k[0] | k[1] << 8 | k[2] << 16, kStartBits));
  } else if (keyword.size() == 2) {
    for (uint64_t c = 0; c < 256; ++c) set(startHash(k[0] | k[1] << 8 | c << 16, kStartBits));
  } else if (keyword.size() == 1) {
    everyPosition_ = true;
  }
}

bool KeywordIndex::mayStartAt(const unsigned char* p) const {
  uint32_t h = startHash(loadLittle<uint32_t>(p), kStartBits);
  return (starts_[h / 64] >> (h % 64)) & 1;
}

// Breadth first: each state's failure link points to a shallower state, whose row and outputs
// are complete by the time the deeper state is reached.
void KeywordIndex::buildLinks() {
  std::vector<int32_t> fail(output_.size(), 0);
  std::vector<int32_t> depth(output_.size(), 0);
  std::vector<int32_t> order = {0};
  std::deque<int32_t> queue;
  for (uint32_t c = 0; c < classCount_; ++c) {
    int32_t& t = next_[c];
    if (t < 0) {
      t = 0;
    } else {
      depth[t] = 1;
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
        depth[t] = depth[s] + 1;
        queue.push_back(t);
      }
    }
  }
  renumber(order);
  // Breadth-first numbering puts the shallow states first.
  int32_t shallow1 = 0;
  int32_t shallow2 = 0;
  for (int32_t d : depth) {
    shallow1 += d <= 1 ? 1 : 0;
    shallow2 += d <= 2 ? 1 : 0;
  }
  depth1End_ = shallow1 * static_cast<int32_t>(classCount_);
  depth2End_ = shallow2 * static_cast<int32_t>(classCount_);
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

// The automaton runs from a position that may start a keyword until the keywords it is still
// inside began at most two bytes back, past that position; the scan then resumes at the
// earliest such start, so no occurrence is missed. Bytes read twice report nothing twice.
void KeywordIndex::find(std::string_view text, std::vector<Hit>& hits) const {
  hits.clear();
  const int32_t* next = next_.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = std::min<size_t>(text.size(), std::numeric_limits<uint32_t>::max());
  const size_t lastFiltered = everyPosition_ ? 0 : (n >= 4 ? n - 3 : 0);
  size_t reported = 0;  // occurrences ending at or before this offset are already in hits
  size_t i = 0;
  while (i < n) {
    while (i < lastFiltered && !mayStartAt(p + i)) ++i;
    if (i >= n) break;
    const size_t from = i;
    int32_t row = 0;
    while (i < n) {
      int32_t t = next[row + classOf_[p[i]]];
      ++i;
      if (t >= 0) {
        row = t;
      } else {
        row = -t - 1;
        if (i > reported) {
          const auto end = static_cast<uint32_t>(i);
          for (const Output& o : output_[row / classCount_]) {
            hits.push_back(Hit{o.rule, end - o.length, end});
          }
        }
      }
      reported = std::max(reported, i);
      if (row >= depth2End_) continue;
      const size_t pending = row == 0 ? 0 : (row < depth1End_ ? 1 : 2);
      if (i - pending > from) {
        i -= pending;
        break;
      }
    }
  }
}

void KeywordIndex::findRules(std::string_view text, std::vector<uint8_t>& hit) const {
  thread_local std::vector<Hit> hits;
  find(text, hits);
  hit.assign(ruleCount_, 0);
  for (const Hit& h : hits) hit[h.rule] = 1;
}

}  // namespace qt::scanner
